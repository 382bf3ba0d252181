# Service management: the systemd unit, install/enable/disable/restart, the service status for the
# web page, the foreground-to-service hand-over, transient-unit restarts and the detached start.
# It sits below the daemon core (the command line and the updater call it), so it needs only base.
vorna_module(daemon_service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_linux.cc
  DEPS vorna::base nlohmann_json::nlohmann_json)
vorna_test(daemon_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_linux_test.cc
  DEPS vorna::daemon_service)
