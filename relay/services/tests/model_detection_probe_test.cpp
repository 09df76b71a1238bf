/*
 * Runs two tables of inputs, one against the model identifier check and one against the function
 * that derives the models and chat URLs from a base URL. A row pairs the input with its expected
 * answer, and SCOPED_TRACE puts the input into the failure message. A refused URL comes back as an
 * empty result, not as an exception.
 */
#include "relay/services/model_detection/model_detection_probe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::relay::services {
namespace {

TEST(ModelDetectionTargets, ModelIdentifierRule) {
  struct Case {
    std::string model;
    bool valid;
  };
  // The length limit is inclusive: 200 characters pass and 201 fail. A digit may lead, a dash or a
  // dot may not, and the two UTF-8 bytes of an accented letter are refused.
  const Case cases[] = {
      {"gpt-5.5", true},
      {"deepseek/v4:flash+beta_1", true},
      {"9lives", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"-lead", false},
      {".lead", false},
      {"has space", false},
      {"caf\xc3\xa9", false},
      {"semi;colon", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(is_valid_model_identifier(c.model), c.valid);
  }
}

TEST(ModelDetectionTargets, BuildsEndpointsOnlyFromPlainPublicHttpsUrls) {
  struct Case {
    const char* base_url;
    const char* models_url;  // nullptr: refused
    const char* chat_url;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/models",
       "https://api.example.com/v1/chat/completions"},
      {"  https://93.184.216.34:8443/v1///  ", "https://93.184.216.34:8443/v1/models",
       "https://93.184.216.34:8443/v1/chat/completions"},
      {"HTTPS://API.Example.COM", "https://api.example.com/models",
       "https://api.example.com/chat/completions"},
      {"https://[2606:4700::1111]:9000/v1/", "https://[2606:4700::1111]:9000/v1/models",
       "https://[2606:4700::1111]:9000/v1/chat/completions"},
      // The key never goes in clear, nor to a local or private address.
      {"http://api.example.com/v1", nullptr, nullptr},
      {"https://127.0.0.1:8080/v1", nullptr, nullptr},
      {"https://[::1]:9000/v1", nullptr, nullptr},
      {"https://10.0.0.5/openai", nullptr, nullptr},
      {"https://2130706433/v1", nullptr, nullptr},
      {"https://localhost/v1", nullptr, nullptr},
      {"https://127\u30020\u30020\u30021/v1", nullptr, nullptr},
      {"https://user@api.example.com/v1", nullptr, nullptr},
      {"https://user:pw@api.example.com/v1", nullptr, nullptr},
      {"https://api.example.com/v1?x=1", nullptr, nullptr},
      {"https://api.example.com/v1#frag", nullptr, nullptr},
      {"ftp://api.example.com/v1", nullptr, nullptr},
      {"https://api.example.com:70000/v1", nullptr, nullptr},
      {"not a url", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto urls = detection_target_urls(c.base_url);
    if (c.models_url == nullptr) {
      EXPECT_FALSE(urls);
      continue;
    }
    // ASSERT because the result is dereferenced next; a failure here ends the test and leaves the
    // later rows unchecked.
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->models_url, c.models_url);
    EXPECT_EQ(urls->chat_url, c.chat_url);
  }
}

}  // namespace
}  // namespace tessaron::relay::services
