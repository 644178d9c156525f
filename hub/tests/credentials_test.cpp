// The local administrator's credentials: generated at first start, shown until acknowledged,
// stored only as an argon2id hash, replaced by a reset.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "admin_credentials.h"
#include "support/hub_process.h"

using hubtest::HubEnv;
using hubtest::HubProcess;
using nlohmann::json;

namespace {

// Answers the parsed body of the first-run endpoint. A failed request or a status other than 200
// marks the test failed but does not stop it.
json first_run(const HubProcess& hub) {
  auto res = hub.client().Get("/api/first-run-credentials");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  return json::parse(res->body);
}

// Reads admin.json as raw text, so a test can search the whole file for the plaintext password as
// well as parse it.
std::string stored_text(const HubEnv& env) {
  std::ifstream in(env.data_home / "admin.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the file again on every call, so after a reset or a restart the hash is the one currently
// stored.
std::string stored_hash(const HubEnv& env) {
  return json::parse(stored_text(env))["passwordHash"].get<std::string>();
}

// Posts an empty body with the control token and answers the new email and password. Each call
// replaces the stored hash.
json reset(const HubProcess& hub, const HubEnv& env) {
  httplib::Client c = hub.client();
  auto res = c.Post("/api/admin-password/reset",
                    httplib::Headers{{"X-Hub-Control-Token", env.token}}, "", "");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  return json::parse(res->body);
}

}  // namespace

TEST(Credentials, FirstRunPasswordIsShownUntilAcknowledgedAndOnlyItsHashIsStored) {
  HubEnv env;
  env.extra_env["VELMO_HUB_ADMIN_EMAIL"] = "dueno@restaurante.example";
  std::string first_password;
  {
    HubProcess hub(env);
    json creds = first_run(hub);
    EXPECT_EQ(creds["email"], "dueno@restaurante.example");
    ASSERT_TRUE(creds["password"].is_string());
    // Declared outside the block, so it can still be checked against the hash after this hub has
    // ended and a new one has started.
    first_password = creds["password"];
    // Readable and strong: four groups of five letters and digits.
    EXPECT_TRUE(std::regex_match(
        first_password, std::regex("[a-zA-Z2-9]{5}-[a-zA-Z2-9]{5}-[a-zA-Z2-9]{5}-[a-zA-Z2-9]{5}")))
        << first_password;
    // A second read must not generate a new password. Only the DELETE below ends the showing.
    EXPECT_EQ(first_run(hub)["password"], first_password);  // the same until acknowledged

    std::string stored = stored_text(env);
    // The plaintext must appear nowhere in the stored file. Only its hash is kept there.
    EXPECT_EQ(stored.find(first_password), std::string::npos);
    EXPECT_EQ(stored_hash(env).rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(verify_admin_password(stored_hash(env), first_password));
    // One appended character must fail, so verification compares the whole password and not a
    // prefix.
    EXPECT_FALSE(verify_admin_password(stored_hash(env), first_password + "x"));

    auto res = hub.client().Delete("/api/first-run-credentials");
    ASSERT_TRUE(res);
    // Any 2xx status counts as the acknowledgement.
    EXPECT_EQ(res->status / 100, 2);
    json after = first_run(hub);
    EXPECT_EQ(after["email"], "dueno@restaurante.example");
    // After the acknowledgement the email is still reported, but the password is null.
    EXPECT_TRUE(after["password"].is_null());
    EXPECT_EQ(env.logs().find(first_password), std::string::npos);
  }
  // Acknowledged: a new start keeps the password and shows nothing.
  HubProcess again(env);
  EXPECT_TRUE(first_run(again)["password"].is_null());
  EXPECT_TRUE(verify_admin_password(stored_hash(env), first_password));
}

// Without an acknowledgement, a restart generates a new password and stores its hash in place of
// the old one.
TEST(Credentials, ARestartBeforeTheAcknowledgementMakesANewPassword) {
  HubEnv env;
  std::string first;
  {
    HubProcess hub(env);
    first = first_run(hub)["password"];
  }
  HubProcess hub(env);
  json creds = first_run(hub);
  ASSERT_TRUE(creds["password"].is_string());
  EXPECT_NE(creds["password"], first);
  // The first password stops verifying because its hash was overwritten at the restart.
  EXPECT_FALSE(verify_admin_password(stored_hash(env), first));
  EXPECT_TRUE(verify_admin_password(stored_hash(env), creds["password"]));
}

TEST(Credentials, ResetReplacesThePasswordAndTheOldOneStopsVerifying) {
  HubEnv env;
  HubProcess hub(env);
  std::string first = first_run(hub)["password"];

  json one = reset(hub, env);
  // No email was set in the environment, so the default address is expected.
  EXPECT_EQ(one["email"], "admin@velmo.local");
  ASSERT_TRUE(one["password"].is_string());
  EXPECT_NE(one["password"], first);
  EXPECT_FALSE(verify_admin_password(stored_hash(env), first));
  EXPECT_TRUE(verify_admin_password(stored_hash(env), one["password"]));
  // The first-run password is no longer offered: it no longer works.
  EXPECT_TRUE(first_run(hub)["password"].is_null());

  json two = reset(hub, env);
  EXPECT_NE(two["password"], one["password"]);
  EXPECT_FALSE(verify_admin_password(stored_hash(env), one["password"]));
  EXPECT_TRUE(verify_admin_password(stored_hash(env), two["password"]));

  std::string logs = env.logs();
  // The control token is checked too, along with the three passwords.
  for (const std::string& secret :
       {first, one["password"].get<std::string>(), two["password"].get<std::string>(), env.token}) {
    EXPECT_EQ(logs.find(secret), std::string::npos);
  }
}
