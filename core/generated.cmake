# Sources generated at build time for libkiv: the PCI vendor table from Debian's pci.ids list.
set(KIV_PCI_IDS "/usr/share/misc/pci.ids" CACHE FILEPATH
    "PCI ID list (Debian package pci.ids) that the compiled-in PCI vendor table is generated from")
if(NOT EXISTS "${KIV_PCI_IDS}")
  message(FATAL_ERROR "PCI ID list not found at ${KIV_PCI_IDS}. Install it with "
                      "'apt-get install pci.ids', or point -DKIV_PCI_IDS=<file> at a copy.")
endif()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_executable(kivPciVendorsGen ${CMAKE_SOURCE_DIR}/tools/kivPciVendorsGen.cpp
                                ${CMAKE_SOURCE_DIR}/core/kivPciIds.cpp)
target_include_directories(kivPciVendorsGen PRIVATE ${CMAKE_SOURCE_DIR}/core)
set_target_properties(kivPciVendorsGen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(KIV_PCI_VENDORS_TABLE ${CMAKE_BINARY_DIR}/generated/kivPCIVendorsTable.cpp)
add_custom_command(
  OUTPUT ${KIV_PCI_VENDORS_TABLE}
  COMMAND kivPciVendorsGen ${KIV_PCI_IDS} ${KIV_PCI_VENDORS_TABLE}
  DEPENDS kivPciVendorsGen ${KIV_PCI_IDS}
  COMMENT "Generating the PCI vendor table from ${KIV_PCI_IDS}"
  VERBATIM)
set(KIV_GENERATED_SOURCES ${KIV_PCI_VENDORS_TABLE})

# Where the table came from, for tests that check it against the list itself.
file(WRITE ${CMAKE_BINARY_DIR}/generated/kivPCIVendorsSource.h.new
     "#pragma once\n#define KIV_PCI_IDS_PATH \"${KIV_PCI_IDS}\"\n")
configure_file(${CMAKE_BINARY_DIR}/generated/kivPCIVendorsSource.h.new
               ${CMAKE_BINARY_DIR}/generated/kivPCIVendorsSource.h COPYONLY)
