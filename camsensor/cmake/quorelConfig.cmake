# find_package(quorel): the sensor driver interface of libquorel as the target quorel::driver.
include(${CMAKE_CURRENT_LIST_DIR}/quorelTargets.cmake)
