tw_unit_test(navigation_test
  ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/navigation_policy_test.cpp
)
tw_unit_test(content_rules_test content_rules_test.cpp)
