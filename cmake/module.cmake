# Compiled once for the module and the C++ tests that embed an interpreter.
add_library(quorvanix_binding OBJECT
  src/binding/arguments.cpp
  src/binding/guard.cpp
  src/binding/python_error.cpp
  src/binding/python_failures.cpp
  src/binding/strings.cpp
)
target_link_libraries(quorvanix_binding PUBLIC quorvanix_core Python::Module PRIVATE quorvanix_warnings)
if(QUORVANIX_FREE_THREADED AND NOT quorvanix_free_threaded_default)
  target_compile_definitions(quorvanix_binding PUBLIC Py_GIL_DISABLED=1)
endif()

add_library(quorvanix_module OBJECT
  src/module/module.cpp
  src/module/semaphore_type.cpp
)
target_link_libraries(quorvanix_module PUBLIC quorvanix_binding PRIVATE quorvanix_warnings)

python_add_library(quorvanix MODULE WITH_SOABI $<TARGET_OBJECTS:quorvanix_binding>
                   $<TARGET_OBJECTS:quorvanix_module>)
target_link_libraries(quorvanix PRIVATE quorvanix_core)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_link_options(quorvanix PRIVATE
                      "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/module.map")
  set_property(TARGET quorvanix APPEND PROPERTY LINK_DEPENDS
               "${CMAKE_CURRENT_SOURCE_DIR}/cmake/module.map")
endif()
install(TARGETS quorvanix DESTINATION .)
