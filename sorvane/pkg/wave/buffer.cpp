/*
 * Keeps one reusable copy of the latest stored chunk. StoreCopy picks the layout by the chunk's
 * dynamic type, copies the samples into per-layout arrays that persist across calls and only grow,
 * and reuses the chunk object in tmp_ when the layout repeats. Because the arrays and the object
 * are both reused, the next StoreCopy overwrites what an earlier copy points at.
 */
#include "sorvane/pkg/wave/buffer.h"

#include <algorithm>

#include "sorvane/pkg/errors/errors.h"

namespace sorvane::wave {

namespace {

// Grows the array to at least n entries (it never shrinks).
template <class T>
std::shared_ptr<std::vector<T>>& grow(std::shared_ptr<std::vector<T>>& buf, std::size_t n) {
    if (!buf) buf = std::make_shared<std::vector<T>>();
    // Growing may move the elements, one reason a copy stays valid only until the next StoreCopy.
    if (buf->size() < n) buf->resize(n);
    return buf;
}

template <class Chunk>
std::shared_ptr<Chunk> reuse(std::shared_ptr<EditableAudio>& tmp) {
    // An earlier chunk of another layout is dropped from tmp_ and replaced by a fresh object of
    // this one.
    auto same = std::dynamic_pointer_cast<Chunk>(tmp);
    if (!same) {
        same = std::make_shared<Chunk>();
        tmp = same;
    }
    return same;
}

template <class Chunk, class T>
AudioPtr copyInterleaved(const Chunk& src, std::shared_ptr<EditableAudio>& tmp,
                         std::shared_ptr<std::vector<T>>& buf) {
    auto dst = reuse<Chunk>(tmp);
    dst->Size = src.Size;
    // Only src.Data is copied, so a SubAudio view copies just its own frames, not the whole chunk
    // whose storage it shares.
    grow(buf, src.Data.size());
    std::copy(src.Data.begin(), src.Data.end(), buf->begin());
    dst->Data = std::span<T>(buf->data(), src.Data.size());
    dst->Storage = buf;
    return dst;
}

template <class Chunk, class T>
AudioPtr copyNonInterleaved(const Chunk& src, std::shared_ptr<EditableAudio>& tmp,
                            std::vector<std::shared_ptr<std::vector<T>>>& bufs) {
    auto dst = reuse<Chunk>(tmp);
    dst->Size = src.Size;
    if (bufs.size() < src.Data.size()) bufs.resize(src.Data.size());
    // The reused object may still hold spans of the previous copy's channels.
    dst->Data.clear();
    for (std::size_t c = 0; c < src.Data.size(); ++c) {
        grow(bufs[c], src.Data[c].size());
        std::copy(src.Data[c].begin(), src.Data[c].end(), bufs[c]->begin());
        dst->Data.push_back(std::span<T>(bufs[c]->data(), src.Data[c].size()));
    }
    // Every channel array stays alive with the copy.
    dst->Storage = std::make_shared<std::vector<std::shared_ptr<std::vector<T>>>>(bufs);
    return dst;
}

}  // namespace

AudioPtr Buffer::StoreCopy(const Audio& chunk) {
    if (auto a = dynamic_cast<const Int16Interleaved*>(&chunk)) {
        return copyInterleaved(*a, tmp_, bufferInt16Interleaved_);
    }
    if (auto a = dynamic_cast<const Int16NonInterleaved*>(&chunk)) {
        return copyNonInterleaved(*a, tmp_, bufferInt16NonInterleaved_);
    }
    if (auto a = dynamic_cast<const Float32Interleaved*>(&chunk)) {
        return copyInterleaved(*a, tmp_, bufferFloat32Interleaved_);
    }
    if (auto a = dynamic_cast<const Float32NonInterleaved*>(&chunk)) {
        return copyNonInterleaved(*a, tmp_, bufferFloat32NonInterleaved_);
    }
    throw Fault("Unsupported format");
}

}  // namespace sorvane::wave
