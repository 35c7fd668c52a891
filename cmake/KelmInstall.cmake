# Install layout: the library, its C header, the command-line and model tools,
# the Python package, a CMake package (find_package(VelunorKelm) gives
# VelunorKelm::kelm) and a pkg-config file (velunor-kelm).
include(CMakePackageConfigHelpers)

set(KELM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelunorKelm)
set(KELM_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Debian's place for Python packages under a prefix (/usr/lib/python3/dist-packages).
set(KELM_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Python package folder, relative to the install prefix")

set_target_properties(velunor-kelm-v2 PROPERTIES EXPORT_NAME kelm)
install(TARGETS velunor-kelm-v2 EXPORT VelunorKelmTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/kelm.h ${CMAKE_SOURCE_DIR}/include/kelm_engine.h
              ${CMAKE_SOURCE_DIR}/include/kelm_audio.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Installed programs find the library in the prefix's library folder.
set(KELM_PROGRAMS kelm-tts kelm-make-model kelm-quantize)
if(TARGET kelm-server)
  list(APPEND KELM_PROGRAMS kelm-server)
endif()
set_target_properties(${KELM_PROGRAMS} PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS ${KELM_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/convert_checkpoint.py
                 ${CMAKE_SOURCE_DIR}/tools/make_demo_vocab.py
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# The Python package learns where the library lies relative to itself; both
# folders are relative to the prefix, so the path holds for any --prefix.
set(KELM_LIBRARY_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}velunor-kelm-v2${CMAKE_SHARED_LIBRARY_SUFFIX})
file(RELATIVE_PATH KELM_PYTHON_TO_LIBRARY /prefix/${KELM_INSTALL_PYTHONDIR}/kelm
     /prefix/${CMAKE_INSTALL_LIBDIR}/${KELM_LIBRARY_FILE})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/python/kelm/_install_location.py CONTENT
     "# Written by the install: the library's path relative to this package.\nLIBRARY_RELATIVE_PATH = \"@KELM_PYTHON_TO_LIBRARY@\"\n"
     @ONLY)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/kelm DESTINATION ${KELM_INSTALL_PYTHONDIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/python/kelm/_install_location.py
        DESTINATION ${KELM_INSTALL_PYTHONDIR}/kelm)

install(EXPORT VelunorKelmTargets NAMESPACE VelunorKelm:: DESTINATION ${KELM_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VelunorKelmConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VelunorKelmConfig.cmake INSTALL_DESTINATION ${KELM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VelunorKelmConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VelunorKelmConfig.cmake
              ${CMAKE_BINARY_DIR}/VelunorKelmConfigVersion.cmake
        DESTINATION ${KELM_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own place, so it is relocatable.
file(RELATIVE_PATH KELM_PKGCONFIG_TO_PREFIX /prefix/${KELM_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" KELM_PKGCONFIG_TO_PREFIX "${KELM_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/velunor-kelm.pc.in
               ${CMAKE_BINARY_DIR}/velunor-kelm.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velunor-kelm.pc DESTINATION ${KELM_INSTALL_PKGCONFIGDIR})
