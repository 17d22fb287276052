# The stream generator tool is run by the decoding tests.
if(TARGET zt_streamgen)
  add_dependencies(zt_tests zt_streamgen)
endif()
