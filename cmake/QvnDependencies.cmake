# Every dependency is a Debian 12 package installed by scripts/setup.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter the Python parts are built for")
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup thread filesystem system regex locale)
find_package(GTest REQUIRED)
if(QVN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_package(CapnProto REQUIRED)
