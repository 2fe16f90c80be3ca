// A self-signed EC P-256 certificate for localhost (DNS:localhost and
// IP:127.0.0.1, valid until 2126) and its key, for the TLS regression tests:
// a listener's own certificate, and the one CA its clients trust.
#pragma once

static const char test_key[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg7VVvE2F8iS6VAYbh\n"
    "eDToGj6z2Oa9lmnbRLJBvJ6+deyhRANCAARpmpydUKsnxVdhpYJBv53wbhWn1MuG\n"
    "wJC6tyyw+9Hn4oxsFr6i/KWLrTowF52DbHbst6HyaV4toGEe/G5ZKGVG\n"
    "-----END PRIVATE KEY-----\n";
static const char test_cert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBmzCCAUGgAwIBAgIUaTcn/TtapHpCQuYo6s1WxmjZg94wCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIzMDIwMzM1N1oYDzIxMjYxMjA2\n"
    "MjAzMzU3WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAARpmpydUKsnxVdhpYJBv53wbhWn1MuGwJC6tyyw+9Hn4oxsFr6i/KWL\n"
    "rTowF52DbHbst6HyaV4toGEe/G5ZKGVGo28wbTAdBgNVHQ4EFgQU6+3YVXKbWTD4\n"
    "8C80lku11pksgU0wHwYDVR0jBBgwFoAU6+3YVXKbWTD48C80lku11pksgU0wDwYD\n"
    "VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI\n"
    "zj0EAwIDSAAwRQIgUpDS4VaL9GMUtZemwWUFSQUCwcjKEUvJSVHCsAMKHpQCIQDh\n"
    "iZAhs/4Yo6Zh9C+NGkI+OpPNbcZveFnFD5mLoIX5yg==\n"
    "-----END CERTIFICATE-----\n";
