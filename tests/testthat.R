library(testthat)
library(mirrowfen)

test_check("mirrowfen")
