// A process-wide bound on how many of its threads spin on rings at once.
//
// Each waiting thread spins so that a quick answer costs no wake-up; but with more
// spinners than cores the spinners take the CPU that the host (and the other threads)
// need to answer, and every spin runs out anyway. A thread that finds half the cores it
// may run on already spinning goes straight to sleep instead. Only this process's own
// threads are counted: a peer cannot change it.
#ifndef ZOR_SRC_SHM_SPIN_SLOTS_H
#define ZOR_SRC_SHM_SPIN_SLOTS_H

namespace zor {

// Held for the length of one spin: granted() says whether spinning is worth it now.
class spin_slot {
   public:
    spin_slot();
    ~spin_slot();
    spin_slot(const spin_slot&) = delete;
    spin_slot& operator=(const spin_slot&) = delete;
    bool granted() const { return m_granted; }

   private:
    bool m_granted;
};

}  // namespace zor

#endif
