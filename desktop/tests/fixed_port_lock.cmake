# Read by CTest after the discovered desktop tests (their names arrive in
# desktop_tests_TESTS): the suite that binds the fixed connector port range must
# not overlap with anything else that does.
foreach(name IN LISTS desktop_tests_TESTS)
  if(name MATCHES "^FixedConnectorPorts\\.")
    set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK connector_ports)
  endif()
endforeach()
