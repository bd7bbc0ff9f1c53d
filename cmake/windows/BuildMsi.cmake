# Builds a Windows Installer package (verumina.wxs) of the files in STAGE, the program's folder as
# installed; the target "msi" of InstallWindows.cmake runs it on the stripped install the ZIP holds:
#   cmake -DSTAGE=<dir> -DWORK_DIR=<dir> -DOUTPUT=<file.msi> -DVERSION=<x.y.z>
#         -DUPGRADE_CODE=<guid> -DPRODUCT_CODE=<guid> -DWXS=<verumina.wxs> -DICON=<verumina.ico>
#         -DWIXL=<wixl> -DWIXL_HEAT=<wixl-heat> -DMSIBUILD=<msibuild> -P BuildMsi.cmake
# WORK_DIR takes the files made on the way; wixl finds its sources only by paths relative to it, so
# STAGE is best inside it.
foreach(variable STAGE WORK_DIR OUTPUT VERSION UPGRADE_CODE PRODUCT_CODE WXS ICON WIXL WIXL_HEAT MSIBUILD)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "BuildMsi.cmake needs -D${variable}=...")
  endif()
endforeach()
get_filename_component(stage "${STAGE}" ABSOLUTE)
get_filename_component(WORK_DIR "${WORK_DIR}" ABSOLUTE)
get_filename_component(WXS "${WXS}" ABSOLUTE)
get_filename_component(OUTPUT "${OUTPUT}" ABSOLUTE)
file(MAKE_DIRECTORY "${WORK_DIR}")
file(RELATIVE_PATH stage_from_work "${WORK_DIR}" "${stage}")

# One component per file, each keyed by its file; wixl derives each component's code from the file's
# place, so it stays the same from one version to the next, as Windows Installer expects.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${stage}/*")
list(SORT files)
list(JOIN files "\n" file_list)
file(WRITE "${WORK_DIR}/files.txt" "${file_list}\n")
execute_process(COMMAND "${WIXL_HEAT}" --directory-ref INSTALLDIR --component-group ProgramFiles
                        --var var.StageDir -p "${stage}/"
                INPUT_FILE "${WORK_DIR}/files.txt" OUTPUT_VARIABLE fragment COMMAND_ERROR_IS_FATAL ANY)
# wixl-heat does not mark the components as 64-bit ones, which they are in a 64-bit package.
string(REPLACE "Guid=\"*\"" "Guid=\"*\" Win64=\"yes\"" fragment "${fragment}")
file(WRITE "${WORK_DIR}/files.wxs" "${fragment}")
file(COPY_FILE "${ICON}" "${WORK_DIR}/verumina.ico")

# wixl writes the tables' texts in the code page it takes for the machine's (WINDOWS_LANGUAGE says
# which) and records none; Japanese texts need 932, recorded in the package, so that Windows reads
# them the same on every machine.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env WINDOWS_LANGUAGE=ja
                        "${WIXL}" --arch x64 -D "Version=${VERSION}"
                        -D "UpgradeCode=${UPGRADE_CODE}" -D "ProductCode=${PRODUCT_CODE}"
                        -D "StageDir=${stage_from_work}" -o "${OUTPUT}" "${WXS}" files.wxs
                WORKING_DIRECTORY "${WORK_DIR}" COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${WORK_DIR}/_ForceCodepage.idt" "\r\n\r\n932\t_ForceCodepage\r\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env WINDOWS_LANGUAGE=ja
                        "${MSIBUILD}" "${OUTPUT}" -i "${WORK_DIR}/_ForceCodepage.idt"
                COMMAND_ERROR_IS_FATAL ANY)
