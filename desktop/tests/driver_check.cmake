# Runs the headless driver against a connector program with the
# packaged default settings (port 18997) in a fresh data directory.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
get_filename_component(resources ${CMAKE_CURRENT_LIST_DIR}/../resources ABSOLUTE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env FAKE_CONNECTOR_MODE=ready
          ${DRIVER} ${CONNECTOR} --data-dir ${WORK_DIR}/data --resources ${resources}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
message(STATUS "${output}${errors}")
if(NOT result EQUAL 0 OR NOT output MATCHES "ready: ")
  message(FATAL_ERROR "driver did not see the connector ready (exit ${result})")
endif()
