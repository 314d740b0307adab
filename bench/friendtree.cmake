# The friend tree through the program's controls, host and loaded messaging
# library: login, full refresh and presence changes for 100 to 10,000 friends
# (goals: 10,000 friends logged in and refreshed in under 1 s, one presence
# change under 1 ms).
ombrix_add_benchmark(friendtree_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FriendTreeBench.cpp
  LIBS ombrix_ui_main app_db morvandel_api parlovine_model)
add_dependencies(friendtree_bench parlovine)
target_compile_definitions(friendtree_bench PRIVATE
  OMBRIX_PARLOVINE_LIBRARY="$<TARGET_FILE:parlovine>")
