tw_unit_test(version_test version_test.cpp)
