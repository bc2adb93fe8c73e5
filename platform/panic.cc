#include "ravo/platform/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ravo {
namespace {

constexpr int kMaxFrames = 64;

// One frame of a captured stack and what is known of it.
struct Frame {
  uintptr_t pc = 0;
  const char* file = nullptr;  // the object the address lies in, as the loader names it
  std::string name;            // the function's (mangled) name, empty if unknown
  uintptr_t offset = 0;        // from the function's start, or from the object's base if unnamed
  uintptr_t bias = 0;          // load bias of the object (link-time address = pc - bias)
  bool inMain = false;         // the object is the program itself
};

// The object containing an address, found through the loader's own list: its
// load bias and whether it is the main program (listed first, with no name).
struct ObjectOf {
  uintptr_t pc;
  uintptr_t bias = 0;
  bool found = false;
  bool main = false;
  bool first = true;
};

int FindObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<ObjectOf*>(data);
  const bool first = q->first;
  q->first = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (q->pc >= start && q->pc < start + ph.p_memsz) {
      q->bias = info->dlpi_addr;
      q->found = true;
      q->main = first;
      return 1;
    }
  }
  return 0;
}

// A read-only view of a file mapped for the length of one lookup.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `count` objects of type T at `offset`, or null when they do not fit.
  template <typename T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Names the unnamed frames of `frames` (all in the object at `path`) from the
// object's full symbol table, which holds the functions the loader's table of
// exported symbols does not. Every offset read from the file is checked
// against its size; an object without that table leaves its frames unnamed.
void NameFromSymbolTable(const char* path, std::vector<Frame*>& frames) {
  MappedFile file(path);
  const auto* eh = file.At<ElfW(Ehdr)>(0);
  if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shentsize != sizeof(ElfW(Shdr))) {
    return;
  }
  const auto* sections = file.At<ElfW(Shdr)>(eh->e_shoff, eh->e_shnum);
  if (sections == nullptr) return;
  // Frames sorted by their link-time address, to find each symbol's frames
  // with one search.
  std::vector<std::pair<uintptr_t, Frame*>> byAddr;
  for (Frame* f : frames) byAddr.emplace_back(f->pc - f->bias, f);
  std::sort(byAddr.begin(), byAddr.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (unsigned s = 0; s < eh->e_shnum; ++s) {
    const ElfW(Shdr)& sh = sections[s];
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(ElfW(Sym)) || sh.sh_link >= eh->e_shnum) continue;
    const ElfW(Shdr)& strtab = sections[sh.sh_link];
    const auto* syms = file.At<ElfW(Sym)>(sh.sh_offset, sh.sh_size / sizeof(ElfW(Sym)));
    const char* names = file.At<char>(strtab.sh_offset, strtab.sh_size);
    if (syms == nullptr || names == nullptr || strtab.sh_size == 0) continue;
    const size_t n = sh.sh_size / sizeof(ElfW(Sym));
    for (size_t i = 0; i < n; ++i) {
      const ElfW(Sym)& sym = syms[i];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size) continue;
      const uintptr_t lo = sym.st_value, hi = lo + std::max<uint64_t>(sym.st_size, 1);
      auto it = std::lower_bound(byAddr.begin(), byAddr.end(), lo,
                                 [](const auto& e, uintptr_t v) { return e.first < v; });
      for (; it != byAddr.end() && it->first < hi; ++it) {
        Frame* f = it->second;
        if (!f->name.empty()) continue;
        const char* name = names + sym.st_name;
        f->name.assign(name, strnlen(name, strtab.sh_size - sym.st_name));
        f->offset = it->first - lo;
      }
    }
  }
}

std::string Demangle(const std::string& mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && readable != nullptr ? std::string(readable) : mangled;
  std::free(readable);
  return out;
}

}  // namespace

// Frames are named from the loader's exported symbols where it has them (the
// shared libraries) and otherwise from the object's own symbol table, read
// from its file only while a stack is being captured: the program keeps none
// of it in memory and need not export its symbols. Each line reads
// "object(function+0xoffset) [0xaddress]", or "object(+0xoffset) [0xaddress]"
// with the offset from the object's base when the function is unknown.
[[gnu::noinline]] std::string CaptureStack(int skip) {
  void* pcs[kMaxFrames];
  const int n = backtrace(pcs, kMaxFrames);
  // The stack starts at this function's caller: the frame returning to it.
  // (Instrumented builds may put frames of their own in front.)
  void* const caller = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (pcs[i] == caller) {
      first = i;
      break;
    }
  }
  first = std::min(n, first + (skip > 0 ? skip : 0));
  std::vector<Frame> frames(static_cast<size_t>(n - first));
  for (size_t i = 0; i < frames.size(); ++i) {
    Frame& f = frames[i];
    f.pc = reinterpret_cast<uintptr_t>(pcs[first + static_cast<int>(i)]);
    Dl_info info{};
    if (dladdr(pcs[first + static_cast<int>(i)], &info) != 0) {
      f.file = info.dli_fname;
      if (info.dli_sname != nullptr) {
        f.name = info.dli_sname;
        f.offset = f.pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
      }
    }
    if (!f.name.empty()) continue;
    // Only unnamed frames need their object's bias and file.
    ObjectOf obj{f.pc};
    dl_iterate_phdr(&FindObject, &obj);
    if (obj.found) {
      f.bias = obj.bias;
      f.inMain = obj.main;
    }
  }
  // Unnamed frames, object by object.
  std::vector<bool> done(frames.size(), false);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (done[i] || !frames[i].name.empty() || frames[i].file == nullptr) continue;
    std::vector<Frame*> group;
    for (size_t j = i; j < frames.size(); ++j) {
      if (!done[j] && frames[j].name.empty() && frames[j].file != nullptr && frames[j].bias == frames[i].bias) {
        group.push_back(&frames[j]);
        done[j] = true;
      }
    }
    NameFromSymbolTable(frames[i].inMain ? "/proc/self/exe" : frames[i].file, group);
  }
  std::string out;
  char buf[64];
  for (const Frame& f : frames) {
    if (f.file != nullptr) out += f.file;
    out += '(';
    if (!f.name.empty()) out += Demangle(f.name);
    const uintptr_t offset = f.name.empty() ? f.pc - f.bias : f.offset;
    std::snprintf(buf, sizeof buf, "+0x%zx) [%p]\n", static_cast<size_t>(offset), reinterpret_cast<void*>(f.pc));
    out += buf;
  }
  return out;
}

Panic::Panic(std::string value) : value_(std::move(value)), stack_(CaptureStack(1)) {}

Panic::Panic(Error err) : value_(err.message()), err_(std::move(err)), stack_(CaptureStack(1)) {}

std::string PanicError::Message() const {
  std::string out = "panic error: ";
  out += value_;
  out += ", \nstack: ";
  out += stack_;
  return out;
}

Error NewPanicError(std::string value, std::string stack) {
  return MakeError<PanicError>(std::move(value), std::move(stack));
}

Error PanicErrorFromCurrentException() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return NewPanicError("unknown panic", CaptureStack(1));
  try {
    std::rethrow_exception(ep);
  } catch (const Panic& p) {
    return MakeError<PanicError>(p.value(), p.stack(), p.error());
  } catch (const std::exception& e) {
    return NewPanicError(e.what(), CaptureStack(1));
  } catch (...) {
    return NewPanicError("unknown panic", CaptureStack(1));
  }
}

}  // namespace ravo
