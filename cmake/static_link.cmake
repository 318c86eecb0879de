# The executables that ship link the heavy dependencies statically: one
# program image instead of some ninety shared objects, whose symbol lookups
# were most of a short command's run time, and --gc-sections drops what the
# daemon never calls. Sanitizer builds and the tests link the shared
# libraries: they check the daemon's own code, and a static gRPC in each of
# the test programs would only cost link time and disk.
if(TUNLAB_SANITIZE STREQUAL "")
  set(tunlab_static_default ON)
else()
  set(tunlab_static_default OFF)
endif()
option(TUNLAB_STATIC_DEPS "link the shipped executables with static dependencies" ${tunlab_static_default})

# Libraries whose archive replaces the shared library (cmake/link-static);
# absl_ (a name ending in "_") stands for all of Abseil.
set(TUNLAB_STATIC_LIBS
    grpc++ grpc++_reflection grpc gpr upb address_sorting protobuf absl_ ssl crypto cares re2 z
    curl brotlidec brotlicommon idn2 sodium ldns final tinfo gpm bz2 nghttp2)
# libcurl and libzip built with only what the daemon uses (scripts/static-deps,
# which scripts/bootstrap runs); without them Debian's libcurl.a, which
# needs a shared library for each of its features, and the shared libzip.
if(TUNLAB_DEB_ARCHITECTURE)
  set(tunlab_static_arch ${TUNLAB_DEB_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE tunlab_static_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(TUNLAB_STATIC_DEPS_DIR "/var/cache/tunlab-service/static-deps/${tunlab_static_arch}" CACHE PATH
    "prefix of the smaller static libcurl and libzip")
foreach(lib curl zip)
  if(EXISTS "${TUNLAB_STATIC_DEPS_DIR}/lib/lib${lib}.a")
    list(APPEND TUNLAB_STATIC_LIBS "${lib}=${TUNLAB_STATIC_DEPS_DIR}/lib/lib${lib}.a")
  elseif(TUNLAB_STATIC_DEPS)
    message(STATUS "no ${TUNLAB_STATIC_DEPS_DIR}/lib/lib${lib}.a (scripts/static-deps): ${lib} linked as Debian ships it")
  endif()
endforeach()

if(TUNLAB_STATIC_DEPS)
  add_compile_options(-ffunction-sections -fdata-sections)
  # The position-independent executable's pointers in one compact table
  # (DT_RELR, glibc 2.36) instead of a megabyte of relocation records that
  # the loader reads at every start. Debian's linker packs them for x86-64;
  # for armhf it only warns that it ignores the option, even in a test link.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(TUNLAB_HAVE_RELR ON)
  endif()
endif()

function(tunlab_link_statically target)
  if(NOT TUNLAB_STATIC_DEPS)
    return()
  endif()
  list(JOIN TUNLAB_STATIC_LIBS ":" names)
  set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK "${CMAKE_SOURCE_DIR}/cmake/link-static ${names} --")
  target_link_options(${target} PRIVATE "LINKER:--gc-sections"
    "LINKER:--wrap=gpr_cpu_num_cores" "LINKER:--wrap=gpr_cpu_current_cpu")
  if(TUNLAB_HAVE_RELR)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
  target_compile_definitions(${target} PRIVATE TUNLAB_GRPC_CORES_WRAPPED)
endfunction()
