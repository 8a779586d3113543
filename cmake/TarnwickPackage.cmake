# The installable CMake package `tarnwick`: static libraries, their headers
# under include/tarnwick/<area>/, the generated protocol-buffer headers, the
# executable, and lib/cmake/tarnwick/ with the exported targets
# tarnwick::<area> and a version file. A consumer needs only
#   find_package(tarnwick CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE tarnwick::core)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNWICK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tarnwick)
set(TARNWICK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnwick)

# Include directories of an area's library: the source tree while building;
# once installed include/tarnwick (the tree's own "core/Block.h" form) and
# include (the <tarnwick/core/Block.h> form).
function(tarnwick_public_includes target)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${TARNWICK_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# Installs an area's library into the export set and the headers of its
# folder (sub-folders included) under include/tarnwick/<area>/.
function(tarnwick_install_library target area)
  install(TARGETS ${target} EXPORT tarnwickTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${TARNWICK_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${area}/ DESTINATION ${TARNWICK_INSTALL_INCLUDEDIR}/${area}
    FILES_MATCHING PATTERN "*.h")
endfunction()

# The export set, the package configuration and its version file. Called
# once every area has been added.
function(tarnwick_install_package)
  install(EXPORT tarnwickTargets NAMESPACE tarnwick:: DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarnwickConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tarnwickConfig.cmake INSTALL_DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnwickConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tarnwickConfig.cmake
    ${PROJECT_BINARY_DIR}/tarnwickConfigVersion.cmake DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})
endfunction()
