// Reading FTP URLs: every part, the three schemes, IPv6 hosts, percent escapes, and the
// bad ones with the message that says what is wrong.
#include "app/ftpurl.h"
#include "support/message_of.h"

#include <gtest/gtest.h>

using namespace kestrel;
using kestrel::test::MessageOf;

namespace {

struct Good {
    const char* url;
    TUrlSecurity security;
    const char* user;
    const char* host;
    int port;
    const char* path;
};

constexpr auto Plain = TUrlSecurity::Plain;
constexpr auto Explicit = TUrlSecurity::ExplicitTls;
constexpr auto Implicit = TUrlSecurity::ImplicitTls;

const Good kGood[] = {
    {"ftp://ftp.example.com", Plain, "", "ftp.example.com", 0, ""},
    {"ftp://ftp.example.com/", Plain, "", "ftp.example.com", 0, ""},
    {"ftp://jsmith@ftp.example.com:2121/htdocs", Plain, "jsmith", "ftp.example.com", 2121,
     "htdocs"},
    {"FTP://JSmith@FTP.Example.com/Site/", Plain, "JSmith", "FTP.Example.com", 0, "Site/"},
    {"ftpes://jsmith@ftp.example.com/www", Explicit, "jsmith", "ftp.example.com", 0, "www"},
    {"ftps://jsmith@ftp.example.com", Implicit, "jsmith", "ftp.example.com", 0, ""},
    {"ftp://127.0.0.1:21/", Plain, "", "127.0.0.1", 21, ""},
    {"ftp://[::1]:2121/htdocs", Plain, "", "::1", 2121, "htdocs"},
    {"ftp://web@[2001:DB8::21]/", Plain, "web", "2001:DB8::21", 0, ""},
    {"ftp://[::1]", Plain, "", "::1", 0, ""},
    {"ftp://[::1]:/x", Plain, "", "::1", 0, "x"}, // an empty port is the default
    {"ftp://[fe80::1%25eth0]:21/", Plain, "", "fe80::1%eth0", 21, ""},
    // RFC 1738: the path is relative to the log-in folder; %2F makes it absolute.
    {"ftp://host/%2Fvar/www", Plain, "", "host", 0, "/var/www"},
    {"ftp://host/my%20site/caf%C3%A9", Plain, "", "host", 0, "my site/caf\xC3\xA9"},
    {"ftp://j%40smith@host", Plain, "j@smith", "host", 0, ""}, // '@' in a user name
    {"ftp://a@b@host", Plain, "a@b", "host", 0, ""},           // the last '@' ends the user
    {"ftp://host:00021", Plain, "", "host", 21, ""},
    {"ftp://my_host-1.example", Plain, "", "my_host-1.example", 0, ""},
};

TEST(FtpUrl, EveryPartOfGoodUrls) {
    for (const Good& g : kGood) {
        SCOPED_TRACE(g.url);
        TFtpUrl url;
        ASSERT_NO_THROW(url = ParseFtpUrl(g.url));
        EXPECT_EQ(url.Security, g.security);
        EXPECT_EQ(url.UserID, g.user);
        EXPECT_EQ(url.Host, g.host);
        EXPECT_EQ(url.Port, g.port);
        EXPECT_EQ(url.Path, g.path);
    }
    EXPECT_EQ(DefaultPort(Plain), 21);
    EXPECT_EQ(DefaultPort(Explicit), 21);
    EXPECT_EQ(DefaultPort(Implicit), 990);
}

struct Bad {
    const char* url;
    const char* message;
};

const Bad kBad[] = {
    {"ftp://jsmith:s3cret@host/",
     "a password in the address is refused: it would stay in the shell's history and be "
     "shown in the process list; set KESTRELFTP_PASSWORD or let the program ask for it"},
    {"ftp://jsmith:@host/",
     "a password in the address is refused: it would stay in the shell's history and be "
     "shown in the process list; set KESTRELFTP_PASSWORD or let the program ask for it"},
    {"http://host/", "unknown scheme http://: use ftp://, ftpes:// (explicit TLS) or ftps:// "
                     "(implicit TLS)"},
    {"sftp://host/", "unknown scheme sftp://: use ftp://, ftpes:// (explicit TLS) or ftps:// "
                     "(implicit TLS)"},
    {"host/htdocs", "'host/htdocs' is not an address: it must begin with ftp://, ftpes:// "
                    "(explicit TLS) or ftps:// (implicit TLS)"},
    {"ftp://", "the address names no host"},
    {"ftp:///htdocs", "the address names no host"},
    {"ftp://user@", "the address names no host"},
    {"ftp://@host", "the user name before '@' is empty"},
    {"ftp://host:0/", "port 0: a port is a number from 1 to 65535"},
    {"ftp://host:65536/", "port 65536: a port is a number from 1 to 65535"},
    {"ftp://host:99999999999999999999/",
     "port 99999999999999999999: a port is a number from 1 to 65535"},
    {"ftp://host:21x/", "'21x' is not a port number"},
    {"ftp://host:-1/", "'-1' is not a port number"},
    {"ftp://::1/", "an IPv6 address must be written in brackets, e.g. ftp://[2001:db8::1]/"},
    {"ftp://2001:db8::1:21/", "an IPv6 address must be written in brackets, e.g. "
                              "ftp://[2001:db8::1]/"},
    {"ftp://[::1/", "the IPv6 address [::1 lacks its closing ']'"},
    {"ftp://[::g]/", "[::g] is not an IPv6 address"},
    {"ftp://[127.0.0.1]/", "[127.0.0.1] is not an IPv6 address"},
    {"ftp://[::1]x/", "unexpected text after the IPv6 address in [::1]x"},
    {"ftp://[fe80::1%eth0]/", "the zone of the IPv6 address [fe80::1%eth0] must be written as "
                              "%25 and its name, e.g. [fe80::1%25eth0]"},
    {"ftp://ho st/", "'ho st' is not a valid host name"},
    {"ftp://h%41st/", "'h%41st' is not a valid host name"},
    {"ftp://host/a%0D%0ADELE%20index.htm", "the path holds a control character"},
    {"ftp://host/a\tb", "the path holds a control character"},
    {"ftp://us%0Aer@host/", "the user name holds a control character"},
    {"ftp://us%20er@host/", "the user name holds a blank"},
    {"ftp://host/%2", "the path has a '%' that is not followed by two hexadecimal digits"},
    {"ftp://host/%zz", "the path has a '%' that is not followed by two hexadecimal digits"},
    {"ftp://host/a?b", "an FTP address has no query ('?') or fragment ('#')"},
    {"ftp://host/a#top", "an FTP address has no query ('?') or fragment ('#')"},
};

TEST(FtpUrl, BadUrlsAreRefusedWithWhatIsWrong) {
    for (const Bad& b : kBad) {
        SCOPED_TRACE(b.url);
        EXPECT_EQ(MessageOf([&] { ParseFtpUrl(b.url); }), b.message);
    }
    EXPECT_EQ(MessageOf([] { ParseFtpUrl("ftp://" + std::string(254, 'a')); }),
              "the host name is longer than 253 characters");
}

TEST(FtpUrl, WhatLooksLikeAUrl) {
    for (const char* url : {"ftp://host", "ftps://h", "http://h", "x://"})
        EXPECT_TRUE(LooksLikeUrl(url)) << url;
    for (const char* text : {"", "/htdocs", "htdocs", "://host", "c:/site", "a1://h", "./ftp://x"})
        EXPECT_FALSE(LooksLikeUrl(text)) << text;
}

} // namespace
