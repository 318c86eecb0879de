# Values that name the outside world. A release build passes the real ones;
# the defaults are placeholders on the reserved .example domain.
set(TUNLAB_API_ENDPOINTS
    "https://api.tunlab.example/v4/;https://api-b.tunlab.example/v4/;https://api-c.tunlab.example/v4/;https://api-d.tunlab.example/v4/"
    CACHE STRING "the four API base endpoints")
set(TUNLAB_REMOTE_RELAY "wss://relay.tunlab.example/listen" CACHE STRING "remote-management relay")
set(TUNLAB_WEBUI_BASE "https://webui.tunlab.example" CACHE STRING "hosted Web UI base address")
set(TUNLAB_HOME_URL "https://www.tunlab.example/" CACHE STRING "home page")
set(TUNLAB_HELP_ANTIVIRUS_URL "https://www.tunlab.example/help/antivirus" CACHE STRING "antivirus help page")
set(TUNLAB_DOWNLOAD_URL "https://www.tunlab.example/download" CACHE STRING "download page")
set(TUNLAB_SOURCE_SERVICE_URL "https://www.tunlab.example/source/tunlab-service" CACHE STRING "daemon source")
set(TUNLAB_SOURCE_UI_URLS
    "https://www.tunlab.example/source/tunlab-launcher;https://www.tunlab.example/source/tunlab-webui"
    CACHE STRING "user interface sources")
set(TUNLAB_KDF_SALT_HEX "ea8a828ee8ca22c08aa13eafac66a2663c3a0145d9d55b64a519019f4dd7e639"
    CACHE STRING "remote-management key-derivation salt (32 bytes, hex)")
set(TUNLAB_ORVEX_SIGN_KEY "${CMAKE_SOURCE_DIR}/tests/fixtures/keys/orvex_sign.bin"
    CACHE FILEPATH "service signing public key, PKCS#1 DER")
set(TUNLAB_UPDATE_SIGN_KEY "${CMAKE_SOURCE_DIR}/tests/fixtures/keys/update_task_sign.bin"
    CACHE FILEPATH "update-task signing public key, PKCS#1 DER")
set(TUNLAB_BLOCKED_KEY_DIGESTS
    "0000000000000000000000000000000000000000000000000000000000000001;0000000000000000000000000000000000000000000000000000000000000002;0000000000000000000000000000000000000000000000000000000000000003;0000000000000000000000000000000000000000000000000000000000000004;0000000000000000000000000000000000000000000000000000000000000005;0000000000000000000000000000000000000000000000000000000000000006;0000000000000000000000000000000000000000000000000000000000000007;0000000000000000000000000000000000000000000000000000000000000008"
    CACHE STRING "SHA-256 digests of public keys that are never trusted")
set(TUNLAB_BUILD_VERSION "3.1.9" CACHE STRING "service version")

string(TIMESTAMP TUNLAB_BUILD_TIMESTAMP "%s" UTC)
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE TUNLAB_BUILD_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT TUNLAB_BUILD_COMMIT)
  set(TUNLAB_BUILD_COMMIT "0000000")
endif()

# C++ initialiser lists for the list-valued settings.
function(tunlab_cxx_string_list out)
  set(items "")
  foreach(v IN LISTS ARGN)
    string(APPEND items "\"${v}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()
tunlab_cxx_string_list(TUNLAB_API_ENDPOINTS_CXX ${TUNLAB_API_ENDPOINTS})
tunlab_cxx_string_list(TUNLAB_SOURCE_UI_URLS_CXX ${TUNLAB_SOURCE_UI_URLS})
tunlab_cxx_string_list(TUNLAB_BLOCKED_KEY_DIGESTS_CXX ${TUNLAB_BLOCKED_KEY_DIGESTS})

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
# The time stamp and commit go into a source file of their own rather than the
# header: the time stamp differs on every configure run, and a header with it
# would recompile everything that includes the settings.
set(TUNLAB_BUILD_INFO_SOURCE ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in ${TUNLAB_BUILD_INFO_SOURCE} @ONLY)
add_library(tunlab_build_settings INTERFACE)
target_include_directories(tunlab_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
