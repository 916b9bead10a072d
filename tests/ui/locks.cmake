# Run by ctest after test discovery: the error window's end-to-end tests need the tests'
# fixed port and the X display to themselves.
if(ui_window_tests)
  set_tests_properties(${ui_window_tests} PROPERTIES RESOURCE_LOCK "tovin_e2e_port;tovin_x_display")
endif()
