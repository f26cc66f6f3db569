# Lists the test-seam variable names found among a binary's printable strings and checks
# them against what is expected: none in the engine users run, every one in the test engine.
# BINARY is a list: the program, then the project's shared libraries it loads (sanitized
# builds link them so).
#   cmake "-DBINARY=<file>[;<library>...]" -DEXPECT=none|all -P seams_in_binary.cmake
set(seams HOSTS DIAL EXTRA_CA_FILE CATALOG_KEY REGISTRY_KEY GATEWAY_PORT RELEASE_SERVER DOWNLOAD_STALL_MS
  PACK_MANIFEST PACK_RETRY_MS RUNTIME_PORT
  BACKUP_STALL_MS STUDIO_POLL_MS TELEGRAM_PAUSE_MS GATEWAY_TICK_MS MCP_LINE_GATE
  PHONE_STEP_MS MEMORY_SETTLE_MS)
set(found)
foreach(file IN LISTS BINARY)
  file(STRINGS "${file}" strings REGEX "ZORVELLE_TEST_")
  list(APPEND found ${strings})
endforeach()
if(EXPECT STREQUAL "none")
  if(found)
    message(FATAL_ERROR "${BINARY} holds test seams: ${found}")
  endif()
else()
  foreach(seam IN LISTS seams)
    set(hit ${found})
    list(FILTER hit INCLUDE REGEX "ZORVELLE_TEST_${seam}")
    if(NOT hit)
      message(FATAL_ERROR "${BINARY} lacks the seam ZORVELLE_TEST_${seam}")
    endif()
  endforeach()
endif()
