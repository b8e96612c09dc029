# Warnings, debug asserts and sanitizers for every target of the project.
if(MSVC)
  add_compile_options(/W4)
  if(ZELKOR_WERROR)
    add_compile_options(/WX)
  endif()
else()
  add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor)
  if(ZELKOR_WERROR)
    add_compile_options(-Werror)
  endif()
endif()

# The debug asserts (src/core/loop_thread.h) are compiled wherever NDEBUG is
# not defined. ZELKOR_ASSERTS keeps them in an optimised build: the option
# comes after the build type's -DNDEBUG on the command line.
if(ZELKOR_ASSERTS)
  if(MSVC)
    add_compile_options(/UNDEBUG)
  else()
    add_compile_options(-UNDEBUG)
  endif()
endif()

if(ZELKOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELKOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZELKOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELKOR_SANITIZE must be address, thread or empty")
endif()
