# Fails when a file under src/ includes a header of its own floor's
# neighbour or of a floor above it. The floors, from the bottom:
#   0 core
#   1 bluetooth, audio (they never include each other)
#   2 devices
#   3 airpods, galaxybuds, pixelbuds, handsfree (kinds never include each other)
#   4 registry
#   5 api
# Run at configure time by the top-level CMakeLists.txt and as a test:
#   cmake -DSOURCE_DIR=<checkout> -P cmake/CheckFloors.cmake
set(floor_core 0)
set(floor_bluetooth 1)
set(floor_audio 1)
set(floor_devices 2)
set(floor_airpods 3)
set(floor_galaxybuds 3)
set(floor_pixelbuds 3)
set(floor_handsfree 3)
set(floor_registry 4)
set(floor_api 5)

if(NOT SOURCE_DIR)
  set(SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()

file(GLOB_RECURSE floor_files "${SOURCE_DIR}/src/*")
set(upward_includes "")
foreach(file IN LISTS floor_files)
  file(RELATIVE_PATH relative "${SOURCE_DIR}/src" "${file}")
  string(REGEX MATCH "^[^/]+/" top "${relative}")
  string(REPLACE "/" "" top "${top}")
  if(top STREQUAL "" OR NOT DEFINED floor_${top})
    continue()
  endif()
  file(STRINGS "${file}" include_lines REGEX "#include[ \t]+\"[^\"]+\"")
  foreach(line IN LISTS include_lines)
    string(REGEX MATCH "#include[ \t]+\"([^\"]+)\"" found "${line}")
    set(included "${CMAKE_MATCH_1}")
    string(REGEX MATCH "^[^/]+/" other "${included}")
    string(REPLACE "/" "" other "${other}")
    if(other STREQUAL "" OR other STREQUAL top OR NOT DEFINED floor_${other})
      continue()
    endif()
    if(floor_${other} GREATER_EQUAL floor_${top})
      list(APPEND upward_includes "src/${relative} includes ${included}")
    endif()
  endforeach()
endforeach()

if(upward_includes)
  list(JOIN upward_includes "\n  " text)
  message(FATAL_ERROR "Includes that run up a floor (core < bluetooth, audio < devices < kinds < registry < api):\n  ${text}")
endif()
