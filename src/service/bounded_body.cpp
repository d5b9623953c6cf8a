/*
 * Gathers a body piece by piece, dropping what it has collected if the body fails or outgrows the
 * limit.
 */
#include "service/bounded_body.h"

namespace dp::service {

std::variant<std::string, BodyTooLarge, BodyBroken> read_bounded_body(base::BodyReader& body,
                                                                      std::size_t limit) {
    std::string bytes;
    for (;;) {
        base::BodyRead read = body.next_piece();
        switch (read.kind) {
            case base::BodyRead::Kind::end:
                return bytes;
            case base::BodyRead::Kind::failed:
                return BodyBroken{};
            case base::BodyRead::Kind::piece:
                // `bytes` never exceeds `limit`, so the subtraction cannot wrap. With a limit of
                // 10 and 8 bytes held, 2 more fit and 3 do not.
                if (read.piece.size() > limit - bytes.size()) return BodyTooLarge{};
                bytes.append(read.piece);
                break;
        }
    }
}

}  // namespace dp::service
