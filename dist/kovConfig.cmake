# The CMake package of kov: find_package(kov) defines the imported targets
# kov::kov (one error context per process) and kov::kov_th (one per thread),
# each carrying the include directory of kov.h.
include("${CMAKE_CURRENT_LIST_DIR}/kovTargets.cmake")
set(kov_LIBRARIES kov::kov)
