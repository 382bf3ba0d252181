# Daemon core: command line, configuration and state files, the client object with its grant
# application, signalling glue and peer weld.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.cc.in
  ${CMAKE_BINARY_DIR}/generated/cmd/vorna-client-linux/version.cc @ONLY)
set(_core_sources
  ${CMAKE_BINARY_DIR}/generated/cmd/vorna-client-linux/version.cc
  ${CMAKE_CURRENT_LIST_DIR}/capglue.cc
  ${CMAKE_CURRENT_LIST_DIR}/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_feedback.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_live.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_web.cc
  ${CMAKE_CURRENT_LIST_DIR}/ctlsock.cc
  ${CMAKE_CURRENT_LIST_DIR}/grant.cc
  ${CMAKE_CURRENT_LIST_DIR}/signal_glue.cc
  ${CMAKE_CURRENT_LIST_DIR}/uplinks.cc
  ${CMAKE_CURRENT_LIST_DIR}/weld.cc)
set(_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/client_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/config_save_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/uplink_change_test.cc)
set(_core_deps
  vorna::base vorna::official vorna::state vorna::appdata vorna::deviceid vorna::wgkey
  vorna::webadmin vorna::envcap vorna::model vorna::clientlogger vorna::daemon_api vorna::daemon_config vorna::daemon_updater vorna::daemon_dataplane vorna::signal
  vorna::sdwan vorna::applygate vorna::evtlog vorna::p2plog vorna::netbind vorna::iproute vorna::wg
  vorna::derp vorna::derpudp vorna::echo vorna::hostload vorna::capslot vorna::daemon_service vorna::daemon_probe vorna::pathwatch vorna::diagdump
  vorna::feedbackclient vorna::httpclient vorna::otaclient vorna::metrics
  yaml-cpp nlohmann_json::nlohmann_json Threads::Threads)

vorna_module(daemon_core SOURCES ${_core_sources} DEPS ${_core_deps})
vorna_test(daemon_core_test SOURCES ${_core_tests} DEPS vorna::daemon_core)
if(TARGET vorna::labcontrol OR EXISTS ${CMAKE_SOURCE_DIR}/testbed/control/CMakeLists.txt)
  vorna_test(daemon_glue_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_glue_test.cc
    DEPS vorna::daemon_core vorna::labcontrol)
endif()
