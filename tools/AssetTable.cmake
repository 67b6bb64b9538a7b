# Interface file tables, built by pavrin-asset-table from a list of (path, file) pairs.
#
#   pavrin_asset_dir(<var> <folder> <prefix> [GLOBS ...] [EXCLUDE <regex>])
#     appends "<prefix><relative path>;<file>" pairs for the files below <folder>, leaving out
#     relative paths that match EXCLUDE
#   pavrin_add_asset_table(<target> FUNCTION <ns::name> ENTRIES <path> <file> ...)
#     a static library defining `const pavrin::shell::AssetTable& <ns::name>()`

function(pavrin_asset_dir var folder prefix)
  cmake_parse_arguments(A "" "EXCLUDE" "GLOBS" ${ARGN})
  if(NOT A_GLOBS)
    set(A_GLOBS "*")
  endif()
  set(patterns "")
  foreach(g IN LISTS A_GLOBS)
    list(APPEND patterns "${folder}/${g}")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${patterns})
  list(SORT files)
  set(out ${${var}})
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${folder}" "${f}")
    if(A_EXCLUDE AND rel MATCHES "${A_EXCLUDE}")
      continue()
    endif()
    list(APPEND out "${prefix}${rel}" "${f}")
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

function(pavrin_add_asset_table target)
  cmake_parse_arguments(A "" "FUNCTION" "ENTRIES" ${ARGN})
  list(LENGTH A_ENTRIES n)
  if(n EQUAL 0)
    message(FATAL_ERROR "${target}: no interface files")
  endif()
  set(manifest "")
  set(files "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET A_ENTRIES ${i} key)
    list(GET A_ENTRIES ${j} path)
    string(APPEND manifest "${key}\t${path}\n")
    list(APPEND files "${path}")
  endforeach()
  set(manifest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}" @ONLY)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND pavrin-asset-table --output ${out} --function ${A_FUNCTION} --manifest ${manifest_file}
    DEPENDS pavrin-asset-table ${manifest_file} ${files}
    COMMENT "Building the interface file table ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC pavrin_asset_table)
endfunction()

# The fonts and flag images of the interface, from the npm modules, under the paths the page
# uses. Sets <var> to the entries.
function(pavrin_npm_assets var)
  set(npm ${PROJECT_SOURCE_DIR}/node_modules)
  set(flags ${npm}/flag-icons/flags/1x1)  # the square set, 512 x 512
  set(onest ${npm}/@fontsource-variable/onest/files)
  set(jbmono ${npm}/@fontsource/jetbrains-mono/files)
  foreach(required ${flags} ${onest} ${jbmono})
    if(NOT EXISTS ${required})
      message(FATAL_ERROR "${required} is missing: run scripts/setup to install the npm modules")
    endif()
  endforeach()
  set(out "")
  pavrin_asset_dir(out ${flags} "/flags/" GLOBS "*.svg")
  list(APPEND out
    /flags/LICENSE.txt ${npm}/flag-icons/LICENSE
    # Onest is one variable font per script (weights 400 to 800); JetBrains Mono weight 500.
    /fonts/onest-cyrillic.woff2 ${onest}/onest-cyrillic-wght-normal.woff2
    /fonts/onest-latin.woff2 ${onest}/onest-latin-wght-normal.woff2
    /fonts/jbmono-cyrillic.woff2 ${jbmono}/jetbrains-mono-cyrillic-500-normal.woff2
    /fonts/jbmono-latin.woff2 ${jbmono}/jetbrains-mono-latin-500-normal.woff2)
  set(${var} ${out} PARENT_SCOPE)
endfunction()
