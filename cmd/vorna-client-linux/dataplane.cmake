# Data plane: the WireGuard interface on its two back-ends and the host network around it.
set(_dataplane_sources
  ${CMAKE_CURRENT_LIST_DIR}/dataplane_linux.cc
  ${CMAKE_CURRENT_LIST_DIR}/hostnet_linux.cc
  ${CMAKE_CURRENT_LIST_DIR}/netinfo.cc
  ${CMAKE_CURRENT_LIST_DIR}/qos_linux.cc
  ${CMAKE_CURRENT_LIST_DIR}/routewatch_linux.cc
  ${CMAKE_CURRENT_LIST_DIR}/uplink_linux.cc)
set(_dataplane_tests
  ${CMAKE_CURRENT_LIST_DIR}/dataplane_linux_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/hostnet_linux_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/netinfo_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/qos_linux_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/routewatch_linux_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/uplink_linux_test.cc)

vorna_module(daemon_dataplane SOURCES ${_dataplane_sources}
  DEPS vorna::base vorna::wg vorna::diagdump)
vorna_test(daemon_dataplane_test SOURCES ${_dataplane_tests} DEPS vorna::daemon_dataplane)
