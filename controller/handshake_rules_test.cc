#include "controller/handshake.h"

#include <cstring>

#include <gtest/gtest.h>

TEST(HandshakeBuffer, TextEndsAtTheFirstZeroAndTheBufferIsNeverCleared) {
  struct Step {
    std::string datagram;
    const char* text;
  };
  // One buffer through a sequence of datagrams, as the polls see them.
  const Step steps[] = {
      {"KELMP", "KELMP"},
      {std::string("KELMP\0junk", 10), "KELMP"},
      {"KELMPX", "KELMPXjunk"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJ"},
      {"KELMP", "KELMPFGHIJ"},  // the earlier datagram's bytes stay behind
      {std::string("kelmp\0", 6), "kelmp"},
      {"KELMP\n", "KELMP\nGHIJ"},
  };
  unsigned char buffer[10] = {};
  EXPECT_EQ(DatagramText(buffer), "");
  for (const Step& step : steps) {
    StoreDatagram(buffer, step.datagram.data(), step.datagram.size());
    EXPECT_EQ(DatagramText(buffer), step.text);
  }
}
