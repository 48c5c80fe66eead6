# find_package(natwick): the imported targets natwick::natwick (the library,
# its header directory, and its runtime library natwick::osal on the link
# line) and natwick::osal.
include(${CMAKE_CURRENT_LIST_DIR}/natwickTargets.cmake)
