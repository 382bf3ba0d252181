# Daemon core: command line, configuration and state files, the client object.
set(_core_sources
  ${CMAKE_CURRENT_LIST_DIR}/cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/config.cc
  ${CMAKE_CURRENT_LIST_DIR}/reconnect_flag.cc
  ${CMAKE_CURRENT_LIST_DIR}/updater_linux.cc)
set(_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/cli_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/reconnect_flag_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/updater_linux_test.cc)
set(_core_deps
  vorna::base vorna::official vorna::state vorna::appdata vorna::deviceid vorna::wgkey
  vorna::webadmin vorna::envcap vorna::clientlogger
  yaml-cpp nlohmann_json::nlohmann_json)

vorna_module(daemon_core SOURCES ${_core_sources} DEPS ${_core_deps})
vorna_test(daemon_core_test SOURCES ${_core_tests} DEPS vorna::daemon_core)

vorna_fuzz(config_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cc
  DEPS vorna::daemon_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/testdata/config_corpus)
