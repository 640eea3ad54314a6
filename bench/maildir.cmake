vellmoor_bench(maildir_bench SOURCES maildir_bench.cc LIBS vellmoor_maildir)
