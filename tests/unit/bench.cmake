# The bench's verdicts alone (bench/goals.cpp and what a point holds):
# whether a point's load saturated and what the goals say of it, on points
# made up by the test.
if(NATWICK_BUILD_BENCH AND NOT WIN32 AND TARGET natwick_server_net)
  set(bench_dir ${PROJECT_SOURCE_DIR}/bench)
  natwick_test(NAME bench_goals_test LABEL unit RUNTIME real
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_goals_test.cpp ${bench_dir}/goals.cpp
                       ${bench_dir}/point.cpp ${bench_dir}/contender_names.cpp
                       ${bench_dir}/cores.cpp ${bench_dir}/statistics.cpp
               LIBS natwick_server_net natwick_test_process)
  target_include_directories(bench_goals_test PRIVATE ${bench_dir})
  # The bench's options name its files; the test opens none of them.
  target_compile_definitions(bench_goals_test PRIVATE NATWICK_SERVER_PATH=""
                             NATWICK_BENCH_DATA_DIR="" NATWICK_BENCH_PLOTS_DIR="")
  # The closed-loop load alone, against slow and silent servers of its own.
  natwick_test(NAME bench_load_test LABEL unit RUNTIME real
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_load_test.cpp ${bench_dir}/load_generator.cpp
               LIBS natwick_server_net Threads::Threads)
  target_include_directories(bench_load_test PRIVATE ${bench_dir})
endif()
