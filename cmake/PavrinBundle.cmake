# The application bundle, laid out after the programs build:
#   Pavrin.app/Contents/Info.plist           the bundle's identity and version (the updater
#                                            checks a new bundle's version against it)
#   Pavrin.app/Contents/MacOS/pavrin
#   Pavrin.app/Contents/Resources/service/{pavrin-helper, sing-box, pavrin-apps}
#   Pavrin.app/Contents/Resources/xray/      the proxy core's folder (the stand-in here)
# The programs are copies, so the updater may replace the bundle without touching the build.
if(TARGET pavrin AND TARGET pavrin-helper AND TARGET standin_sing_box
   AND TARGET pavrin_standin_xray)
  set(contents ${PAVRIN_BUNDLE_DIR}/Contents)
  # The program's version is the one the application configuration carries.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/ui/app_config.json)
  file(READ ${PROJECT_SOURCE_DIR}/ui/app_config.json app_config)
  string(JSON PAVRIN_APP_VERSION GET "${app_config}" version)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${PROJECT_BINARY_DIR}/Info.plist @ONLY)
  set(service ${contents}/Resources/service)
  set(service_programs $<TARGET_FILE:pavrin-helper> $<TARGET_FILE:standin_sing_box>)
  set(service_targets pavrin-helper standin_sing_box)
  if(TARGET pavrin-apps)
    list(APPEND service_programs $<TARGET_FILE:pavrin-apps>)
    list(APPEND service_targets pavrin-apps)
  endif()
  add_custom_target(pavrin_bundle ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/MacOS ${service}
      ${contents}/Resources/xray
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_BINARY_DIR}/Info.plist ${contents}/
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:pavrin> ${contents}/MacOS/
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${service_programs} ${service}/
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PAVRIN_STANDIN_XRAY_DIR}
      ${contents}/Resources/xray
    COMMENT "Laying out Pavrin.app"
    VERBATIM)
  add_dependencies(pavrin_bundle pavrin pavrin_standin_xray ${service_targets})
  # Here the program runs only with the stand-ins of its system root beside it: scripts/run and
  # scripts/demo build this target alone.
  pavrin_collect_executables(standins programs ${PROJECT_SOURCE_DIR}/standin)
  if(standins)
    add_dependencies(pavrin_bundle ${standins})
  endif()
endif()
