// The secrets people pass on command lines are masked before the history keeps them, and what is
// not a secret stays as it was.
#include "history/command_secrets.h"

#include <gtest/gtest.h>

namespace vendrake::history {
namespace {

TEST(CommandSecrets, CommonFormsAreMaskedAndTheRestIsKept) {
  struct Case {
    const char* command;
    const char* kept;
  };
  const Case cases[] = {
      {"/usr/bin/db --password=TopSecret123 --port=5432", "/usr/bin/db --password=*** --port=5432"},
      {"tool password=hunter2 user=ann", "tool password=*** user=ann"},
      {"tool PASSWORD=x", "tool PASSWORD=***"},
      {"java -Djavax.net.ssl.keyStorePassword=changeit -jar a.jar",
       "java -Djavax.net.ssl.keyStorePassword=*** -jar a.jar"},
      {"app --token abc.def.ghi --verbose", "app --token *** --verbose"},
      {"app --api-key K1 --client-secret S2 --access_key A3",
       "app --api-key *** --client-secret *** --access_key ***"},
      {"app --password --verbose", "app --password --verbose"},  // no value after all
      {"app --password", "app --password"},
      {"app --db.pass=p1 --mysql_pwd=p2", "app --db.pass=*** --mysql_pwd=***"},
      {"sync https://ann:s3cr3t@example.org/repo.git", "sync https://ann:***@example.org/repo.git"},
      {"sync --url=postgres://svc:pw@db:5432/x?sslmode=require",
       "sync --url=postgres://svc:***@db:5432/x?sslmode=require"},
      {"get https://example.org/a?user=ann&token=XYZ&page=2",
       "get https://example.org/a?user=ann&token=***&page=2"},
      {"curl -H Authorization: Bearer eyJhbGci -u ann:pw https://x",
       "curl -H Authorization: Bearer *** -u ann:*** https://x"},
      {"curl --user ann https://x", "curl --user ann https://x"},
      {"ssh https://example.org:8443/path", "ssh https://example.org:8443/path"},  // a port, no user
      {"app --token-file=/etc/app/token --password-file /run/pw",
       "app --token-file=/etc/app/token --password-file /run/pw"},
      {"/usr/bin/editor --file a.txt --passes=3", "/usr/bin/editor --file a.txt --passes=3"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.command), c.kept) << c.command;
}

}  // namespace
}  // namespace vendrake::history
