vellmoor_bench(imap_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imap_bench.cc
  LIBS vellmoor_imapclient vellmoor_testsupport)
