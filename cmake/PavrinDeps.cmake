# Every outside library the project uses, found once here.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
# UTS #46 host names as the URL standard reads them.
find_package(ICU 72 REQUIRED COMPONENTS uc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(LibArchive 3 REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Property lists: the Info.plist of application bundles, launchd job files.
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# cpp-httplib (loopback HTTPS servers in tests); Debian ships it as a library with pkg-config.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Standalone Asio is header-only.
add_library(pavrin_asio INTERFACE)
target_compile_definitions(pavrin_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# This Asio finds co_await in clang only through the coroutines TS; clang has the standard one.
target_compile_definitions(pavrin_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(pavrin_asio INTERFACE Threads::Threads)
