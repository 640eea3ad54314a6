vellmoor_fuzz(scfg LIBS vellmoor_scfg)
