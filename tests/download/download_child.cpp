// download_child STORE URL CA_FILE OBJECT_FILE: downloads one object into a store,
// so a test can kill a download in the middle. OBJECT_FILE holds the size, the
// digest and the block digests, one a line.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "distribution/download.hpp"
#include "support/test_keys.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::ifstream ca_in(argv[3]);
  std::stringstream ca;
  ca << ca_in.rdbuf();
  std::ifstream object_in(argv[4]);
  distribution::Object object;
  object_in >> object.size >> object.sha256;
  for (std::string block; object_in >> block;) object.blocks.push_back(block);
  auto store = distribution::open_store(argv[1], testing_support::test_keys().root_draft().sign());
  if (!store) return 3;
  auto service = distribution::open_service(distribution::ServiceSettings{argv[2], ca.str()});
  if (!service) return 3;
  distribution::CancelFlag cancel{false};
  auto path = distribution::fetch_object(*store, *service, nullptr, object, cancel, {});
  if (!path) {
    std::fprintf(stderr, "%s\n", distribution::failure_text(path.error()).c_str());
    return 1;
  }
  return 0;
}
