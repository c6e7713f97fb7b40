# The stand-in service is a cpp-httplib server, as in the tests.
target_link_libraries(bench_cloud PRIVATE PkgConfig::HTTPLIB)
