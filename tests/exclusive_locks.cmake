# Run by ctest after test discovery in a directory that lists its tests in
# `exclusive_tests` (or, where a second list is needed, `exclusive_guide_tests`): tests that
# run the launcher on its fixed port and on the X display need both to themselves. Two
# locks cannot pass through gtest_discover_tests' PROPERTIES (the list is flattened and
# only the first lock stays), hence this script.
foreach(list exclusive_tests exclusive_guide_tests)
  if(${list})
    set_tests_properties(${${list}} PROPERTIES RESOURCE_LOCK "tovin_e2e_port;tovin_x_display")
  endif()
endforeach()
