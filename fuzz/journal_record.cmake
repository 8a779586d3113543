node_fuzz_target(journal_record SOURCES journal_record.cpp LIBS node)
