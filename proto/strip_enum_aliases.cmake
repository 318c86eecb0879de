# protoc 3.21 gives every message a static alias for each value of its nested
# enums. Two of our values share their names with generated member functions
# (TunnelUpdate.Action.Clear vs Message::Clear(), Mux.Control.New vs
# Message::New()), and the headers would not compile. The schema keeps those
# names because clients see them through descriptors and the JSON mapping, so
# we drop just these two aliases from the generated code; C++ callers write
# TunnelUpdate_Action_Clear and Mux_Control_New instead.
#
# Usage: cmake -DGEN_DIR=<directory of the generated files> -P strip_enum_aliases.cmake

# The texts to remove contain ";", so they cannot travel in a CMake list.
function(strip_all var)
  set(text "${${var}}")
  # the header aliases
  string(REPLACE "  static constexpr Action Clear =\n    TunnelUpdate_Action_Clear;\n" "" text "${text}")
  string(REPLACE "  static constexpr Control New =\n    Mux_Control_New;\n" "" text "${text}")
  # their out-of-line definitions, compiled only before C++17
  string(REPLACE "constexpr TunnelUpdate_Action TunnelUpdate::Clear;\n" "" text "${text}")
  string(REPLACE "constexpr Mux_Control Mux::New;\n" "" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

foreach(name grpc_service.pb.h grpc_service.pb.cc transport.pb.h transport.pb.cc)
  set(file "${GEN_DIR}/${name}")
  file(READ "${file}" text)
  set(orig "${text}")
  strip_all(text)
  if(NOT text STREQUAL orig)
    file(WRITE "${file}" "${text}")
  endif()
endforeach()
