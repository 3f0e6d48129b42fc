#ifndef ACCOUNTI_TESTS_TRANSPORT_TESTAUTHORITY_H
#define ACCOUNTI_TESTS_TRANSPORT_TESTAUTHORITY_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace transport_test {

// TestAuthority: a certificate authority of one test, in a folder of its own, and the
// certificates it issues, all made with the openssl command-line tool (EC keys, quick to make).
// Each certificate is NAME.pem with its key NAME.key beside it.
class TestAuthority {
 public:
  // Makes the authority's own certificate (ca.pem) in folder, with the subject CN=name.
  TestAuthority(std::string folder, const std::string& name) : folder_(std::move(folder)) {
    Run("mkdir -p '" + folder_ + "/issued'");
    std::ofstream(folder_ + "/index.txt").flush();
    std::ofstream(folder_ + "/serial") << "1000\n";
    std::ofstream(folder_ + "/ca.cnf") << "[ca]\ndefault_ca = test\n"
                                           "[test]\ndatabase = " << folder_ << "/index.txt\n"
                                           "new_certs_dir = " << folder_ << "/issued\n"
                                           "serial = " << folder_ << "/serial\n"
                                           "default_md = sha256\npolicy = any\nunique_subject = no\n"
                                           "copy_extensions = copy\n"
                                           "[any]\ncommonName = supplied\norganizationName = optional\n";
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
        "' -keyout '" + Key("ca") + "' -out '" + Certificate("ca") + "'");
  }

  // Issues NAME.pem for subject (/CN=...); hosts, when given, are its subjectAltName entries
  // (DNS:localhost,IP:127.0.0.1). expired: valid only for a day years ago.
  void Issue(const std::string& name, const std::string& subject, const std::string& hosts = "",
             bool expired = false) {
    std::string request = folder_ + "/" + name + ".csr";
    std::string extensions = hosts.empty() ? "" : " -addext 'subjectAltName=" + hosts + "'";
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '" + subject + "'" + extensions +
        " -keyout '" + Key(name) + "' -out '" + request + "'");
    std::string validity = expired ? " -startdate 20200101000000Z -enddate 20200102000000Z" : " -days 2";
    Run("openssl ca -batch -notext -config '" + folder_ + "/ca.cnf' -cert '" + Certificate("ca") + "' -keyfile '" +
        Key("ca") + "'" + validity + " -in '" + request + "' -out '" + Certificate(name) + "'");
  }

  // The SHA-256 fingerprint of NAME.pem as the openssl tool shows it (AB:CD:...).
  std::string Fingerprint(const std::string& name) const {
    std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + Certificate(name) + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) throw std::runtime_error("failed: " + command);
    char line[256] = "";
    bool read = std::fgets(line, sizeof line, out) != nullptr;
    if (::pclose(out) != 0 || !read) throw std::runtime_error("failed: " + command);
    std::string text(line);
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) throw std::runtime_error("no fingerprint from: " + command);
    return text.substr(equals + 1, text.find_last_not_of("\r\n") - equals);
  }

  std::string Certificate(const std::string& name) const { return folder_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return folder_ + "/" + name + ".key"; }

 private:
  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string folder_;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_TESTAUTHORITY_H
