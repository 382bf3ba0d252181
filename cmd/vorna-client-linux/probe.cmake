# Latency probe: per-peer ping figures for the web page. It sits below the daemon core (the client
# owns a LatencyProbe and feeds it through callbacks), so it needs only base and icmpping.
vorna_module(daemon_probe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/latency_probe.cc
  DEPS vorna::base vorna::icmpping Threads::Threads)
# The test steps the background ticker with pathwatch's manual ticker.
vorna_test(daemon_probe_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/latency_probe_test.cc
  DEPS vorna::daemon_probe vorna::pathwatch)
