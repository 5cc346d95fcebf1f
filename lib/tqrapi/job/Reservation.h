// Reservations of machines for a time.
#pragma once

#include <shared_mutex>

#include "tqrapi/job/JobFields.h"

class Reservation : public TqTableRecord<Reservation, TQ_TYPE_RESERVATION> {
 public:
  Reservation() = default;
  ~Reservation() override;
  static Reservation* createNew() { return new Reservation; }
  static std::span<const TqField<Reservation>> fieldTable();

  const string& id() const { return id_; }
  void id(const string& v) { id_ = v; }
  // Holds a reference on the first occurrence of a recurring reservation.
  void setFirstOccurrence(Reservation* first);
  Reservation* firstOccurrence() const { return first_; }
  void setActualReservationEndTime(time_t t);
  time_t actualReservationEndTime();

  string id_;
  string owner;
  string group;
  time_t startTime = 0;
  int duration = 0;
  int state = 0;
  Vector<string> users{0, 5};
  Vector<string> groups{0, 5};
  Vector<string> machines{0, 5};
  Vector<string> boundSteps{0, 5};
  int flags = 0;
  time_t actualEndTime = 0;
  time_t createTime = 0;
  string firstOccurrenceId;

 private:
  Reservation* first_ = nullptr;
  std::shared_mutex lock_;
  int lockValue_ = 1;
};

// Orders reservation ids "host.n.r" by host text, then the numbers.
int reservation_id_compare(const string& a, const string& b);
