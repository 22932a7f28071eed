// Tests of protocol/reply_writer.
#include <gtest/gtest.h>
