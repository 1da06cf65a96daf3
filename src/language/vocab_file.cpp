/*
 * Turns the text of a vocabulary file into its list of tokens, or just their number. Both results
 * come from one scanner, which differs only in whether it was given a list to fill, so count and
 * list agree for the same content. Reading is a separate step: the file arrives in pieces under a
 * size limit and is parsed only once it has been read whole.
 */
#include "language/vocab_file.hpp"

#include <array>
#include <filesystem>
#include <span>

#include "platform/file_io.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Holding the carriage return here lets line trimming drop it from files with CRLF line ends.
constexpr std::string_view kWhiteSpace = " \t\r\n";

// Walks the tokens of `content` in order; each one is appended to `tokens` when that is set, else only
// counted.
class VocabScanner {
public:
    VocabScanner(std::string_view content, std::vector<std::string>* tokens)
        : content_(content), tokens_(tokens) {}

    std::int64_t scan() {
        const std::size_t start = content_.find_first_not_of(kWhiteSpace);
        if (start == std::string_view::npos) {
            return 0;
        }
        if (content_[start] == '{') {
            // The search is textual: it takes the first quoted "tokens" anywhere in the content,
            // nested or not, then the next '[' after it. If either is absent, open is npos and the
            // count stays 0.
            const std::size_t key = content_.find("\"tokens\"");
            const std::size_t open = key == std::string_view::npos ? key : content_.find('[', key);
            if (open != std::string_view::npos) {
                scanArray(open + 1);
            }
        } else if (content_[start] == '[') {
            scanArray(start + 1);
        } else {
            scanLines();
        }
        return count_;
    }

private:
    void emit(std::string&& token) {
        ++count_;
        if (tokens_ != nullptr) {
            tokens_->push_back(std::move(token));
        }
    }

    void scanArray(std::size_t at) {
        while (at < content_.size() && content_[at] != ']') {
            at = content_[at] == '"' ? scanString(at + 1) : at + 1;
        }
    }

    // Reads one string token from just after its opening quote; returns the position after it.
    std::size_t scanString(std::size_t at) {
        token_.clear();
        while (at < content_.size() && content_[at] != '"') {
            if (content_[at] != '\\') {
                token_.push_back(content_[at++]);
                continue;
            }
            if (at + 1 >= content_.size()) {
                break;  // a backslash that ends the content escapes nothing
            }
            const char escaped = content_[at + 1];
            at += 2;
            if (escaped == 'u') {
                token_.push_back('?');
                at += 4;
            } else {
                token_.push_back(unescape(escaped));
            }
        }
        // An empty string counts as a token, and so does one whose closing quote is absent.
        emit(std::string(token_));
        return at + 1;
    }

    static char unescape(char escaped) {
        switch (escaped) {
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            default:
                return escaped;
        }
    }

    void scanLines() {
        std::size_t begin = 0;
        // After a final newline begin equals the size, where substr still gives a valid empty line
        // that is not emitted. Without one, begin becomes size + 1 and the loop ends.
        while (begin <= content_.size()) {
            std::size_t end = content_.find('\n', begin);
            if (end == std::string_view::npos) {
                end = content_.size();
            }
            const std::string_view line = content_.substr(begin, end - begin);
            const std::size_t first = line.find_first_not_of(kWhiteSpace);
            if (first != std::string_view::npos) {
                const std::size_t last = line.find_last_not_of(kWhiteSpace);
                emit(std::string(line.substr(first, last - first + 1)));
            }
            begin = end + 1;
        }
    }

    std::string_view content_;
    std::vector<std::string>* tokens_;
    std::string token_;
    std::int64_t count_ = 0;
};

}  // namespace

std::vector<std::string> vocabTokens(std::string_view content) {
    std::vector<std::string> tokens;
    VocabScanner(content, &tokens).scan();
    return tokens;
}

std::int64_t countVocabTokens(std::string_view content) {
    return VocabScanner(content, nullptr).scan();
}

VocabReadStatus readVocabContent(const std::string& directory, const std::string& path,
                                 std::string& content) {
    content.clear();
    std::filesystem::path file(path);
    if (file.is_relative() && !directory.empty()) {
        file = std::filesystem::path(directory) / file;
    }
    bool tooLarge = false;
    std::array<std::uint8_t, 1U << 16U> buffer{};
    const Platform::FileReadStatus status =
        Platform::streamRegularFile(file, buffer, [&](std::span<const std::uint8_t> piece) {
            // The flag stays set because the callback cannot stop the stream: otherwise a later,
            // shorter piece could still fit and be appended after a gap. A file of exactly the
            // limit is accepted.
            if (tooLarge || content.size() + piece.size() > kMaxVocabFileBytes) {
                tooLarge = true;
                return;
            }
            content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        });
    if (status != Platform::FileReadStatus::Read || tooLarge) {
        content.clear();
        content.shrink_to_fit();
        // A read failure takes precedence over the size limit when both occur.
        return status != Platform::FileReadStatus::Read ? VocabReadStatus::CannotRead
                                                        : VocabReadStatus::TooLarge;
    }
    return VocabReadStatus::Read;
}

std::vector<std::string> readVocabFile(const std::string& directory, const std::string& path) {
    std::string content;
    // Both failures look like an empty vocabulary here; callers that must tell them apart use
    // readVocabContent.
    if (readVocabContent(directory, path, content) != VocabReadStatus::Read) {
        return {};
    }
    return vocabTokens(content);
}

}  // namespace Trelvik::Core::Quelna
