// Encodes a GET request with the installed library, decodes the line back and
// prints it; exits 1 if the round trip does not give the same valid message.
#include <tablekit/message.h>
#include <tablekit/message_serialization.h>

#include <iostream>
#include <string>

int main() {
    const Message request(MessageType::GET, {"accounts", "balance"});
    std::string line;
    MessageSerialization::encode(request, line);

    Message decoded;
    MessageSerialization::decode(line, decoded);
    if (!decoded.is_valid() || decoded.get_table() != "accounts" ||
        decoded.get_key() != "balance") {
        std::cerr << "round trip changed the message\n";
        return 1;
    }
    std::cout << line;
    return 0;
}
