# krv_area(<target> <folder>): a static library of every .cpp below the folder.
# An area without sources yet gets an empty unit so that the link lines stay the same.
set(KRV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KRV_GENERATED_DIR})

function(krv_area target folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    set(stub ${KRV_GENERATED_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// this area has no sources yet\n")
    endif()
    set(sources ${stub})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
                             ${KRV_GENERATED_DIR})
endfunction()
