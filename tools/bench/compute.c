/* A compute benchmark in the manner of CoreMark: linked-list work, small
 * matrix arithmetic, a state machine over text and a CRC over every result.
 * Freestanding C; the port (port_*.c) gives character output and the end.
 *
 * ITERATIONS and EXPECT are set at build time: EXPECT is the CRC the same
 * source gives when built for the host, so a run that prints "ok" computed
 * exactly what the host did. */
#include <stdint.h>

/* Runs a fixed integer workload and folds its results into one 16-bit CRC. For each iteration
   bench_run reseeds the shared generator and passes the CRC through the list, matrix and text
   stages in turn. All three draw from that one generator, so an added, dropped or reordered draw
   changes later inputs and the final value. bench_main prints the CRC, compares it when an
   expected value is built in, and ends through port_exit. */
void port_putc(char c);
void port_exit(int status);

#ifndef ITERATIONS
#define ITERATIONS 100
#endif

/* ---- CRC-16/CCITT, bit by bit as CoreMark's crcu8 ---- */
static uint16_t crc8(uint8_t data, uint16_t crc) {
  for (int i = 0; i < 8; i++) {
    uint8_t x16 = (uint8_t)((data & 1) ^ ((uint8_t)crc & 1));
    data >>= 1;
    /* Together the two steps equal (crc >> 1) ^ 0xA001: from crc 0 and a data bit of 1, 0x4002
       shifts to 0x2001 and the top bit makes 0xA001. */
    if (x16 == 1) {
      crc ^= 0x4002;
      crc = (uint16_t)((crc >> 1) | 0x8000);
    } else {
      crc >>= 1;
    }
  }
  return crc;
}
static uint16_t crc16(uint16_t v, uint16_t crc) {
  crc = crc8((uint8_t)v, crc);
  return crc8((uint8_t)(v >> 8), crc);
}
static uint16_t crc32(uint32_t v, uint16_t crc) {
  crc = crc16((uint16_t)v, crc);
  return crc16((uint16_t)(v >> 16), crc);
}

/* ---- pseudo-random data, seeded per iteration ---- */
static uint32_t rng;
static uint32_t next_rand(void) {
  rng = rng * 1103515245u + 12345u;
  /* Drops the low bits, which repeat with short periods in a generator modulo 2^32. */
  return rng >> 8;
}

/* ---- linked list: build, reverse, find, merge sort ---- */
#define LIST_N 96
struct node {
  struct node *next;
  int16_t key;
  int16_t data;
};
static struct node pool[LIST_N];

static struct node *list_build(void) {
  struct node *head = 0;
  for (int i = 0; i < LIST_N; i++) {
    pool[i].key = (int16_t)(next_rand() & 0x3ff);
    pool[i].data = (int16_t)i;
    pool[i].next = head;
    /* Prepending leaves pool[95] at the head; bench_list's reversal restores pool order. */
    head = &pool[i];
  }
  return head;
}
static struct node *list_reverse(struct node *l) {
  struct node *r = 0;
  while (l) {
    struct node *n = l->next;
    l->next = r;
    r = l;
    l = n;
  }
  return r;
}
static struct node *list_find(struct node *l, int16_t key) {
  while (l && l->key != key) l = l->next;
  return l;
}
/* Each pass merges neighbouring runs of insize nodes and doubles insize until one merge covers the
   list: 96 nodes take 48, 24, 12, 6, 3, 2, then 1 merges. The list must not be empty, as tail is
   dereferenced after each pass. */
static struct node *list_sort(struct node *list, int by_data) {
  /* Bottom-up merge sort, as in CoreMark (Simon Tatham's algorithm). */
  int insize = 1;
  for (;;) {
    struct node *p = list, *tail = 0;
    int merges = 0;
    list = 0;
    while (p) {
      merges++;
      struct node *q = p;
      int psize = 0;
      for (int i = 0; i < insize && q; i++) {
        psize++;
        q = q->next;
      }
      int qsize = insize;
      while (psize > 0 || (qsize > 0 && q)) {
        struct node *e;
        if (psize == 0) {
          e = q; q = q->next; qsize--;
        } else if (qsize == 0 || !q) {
          e = p; p = p->next; psize--;
        } else {
          int a = by_data ? p->data : p->key, b = by_data ? q->data : q->key;
          /* Taking from p on a tie keeps the sort stable; bench_list's CRC depends on the order of
             equal keys. */
          if (a <= b) {
            e = p; p = p->next; psize--;
          } else {
            e = q; q = q->next; qsize--;
          }
        }
        if (tail) tail->next = e; else list = e;
        tail = e;
      }
      /* q has moved past the second run, so it starts the next pair. */
      p = q;
    }
    /* The last node may still link into the old order. */
    tail->next = 0;
    if (merges <= 1) return list;
    insize *= 2;
  }
}
static uint16_t bench_list(uint16_t crc) {
  struct node *l = list_build();
  l = list_reverse(l);
  for (int i = 0; i < 8; i++) {
    struct node *f = list_find(l, (int16_t)(next_rand() & 0x3ff));
    /* 0xffff marks a miss and cannot clash with data, which is 0 to 95. */
    crc = crc16(f ? (uint16_t)f->data : 0xffffu, crc);
  }
  l = list_sort(l, 0);
  int16_t prev = -1;
  for (struct node *n = l; n; n = n->next) {
    if (n->key < prev) crc = crc16(0xdead, crc); /* never: sorted */
    prev = n->key;
    crc = crc16((uint16_t)n->data, crc);
  }
  /* Sorting by data puts pool[0] at the head, so its key enters the CRC. */
  l = list_sort(l, 1);
  return crc16((uint16_t)l->key, crc);
}

/* ---- matrices: 16-bit inputs, 32-bit results ---- */
#define MAT_N 12
static int16_t ma[MAT_N * MAT_N], mb[MAT_N * MAT_N];
static int32_t mc[MAT_N * MAT_N];
static uint16_t bench_matrix(uint16_t crc) {
  for (int i = 0; i < MAT_N * MAT_N; i++) {
    /* The unsigned subtraction wraps and the cast restores the sign: 0 becomes -2048. */
    ma[i] = (int16_t)((next_rand() & 0xfff) - 0x800);
    mb[i] = (int16_t)((next_rand() & 0xff) - 0x80);
  }
  int16_t k = (int16_t)(next_rand() & 0x7f);
  for (int i = 0; i < MAT_N * MAT_N; i++) ma[i] = (int16_t)(ma[i] + k);
  for (int i = 0; i < MAT_N * MAT_N; i++) mc[i] = (int32_t)ma[i] * k;
  int32_t sum = 0;
  for (int i = 0; i < MAT_N * MAT_N; i++) sum += mc[i] > 0x1000 ? 1 : -1;
  crc = crc16((uint16_t)sum, crc);
  for (int i = 0; i < MAT_N; i++)
    for (int j = 0; j < MAT_N; j++) {
      int32_t acc = 0;
      /* Sums stay below 12 * 2174 * 128 = 3,339,264 in magnitude, well inside 32 bits. */
      for (int x = 0; x < MAT_N; x++) acc += (int32_t)ma[i * MAT_N + x] * mb[x * MAT_N + j];
      mc[i * MAT_N + j] = acc;
    }
  /* The mask keeps only low bits, so sign fill from shifting a negative value never reaches the
     CRC. */
  for (int i = 0; i < MAT_N * MAT_N; i++) crc = crc16((uint16_t)((mc[i] >> 2) & 0xf0f), crc);
  return crc;
}

/* ---- state machine: classify numbers in a generated text ---- */
#define TEXT_N 160
static char text[TEXT_N + 1];
enum { S_START, S_INT, S_FLOAT, S_EXP, S_SCI, S_INVALID, S_COUNT };
static uint16_t bench_state(uint16_t crc) {
  static const char alphabet[] = "0123456789+-.eE,x";
  /* The - 1 leaves out the terminating zero, which would end the scan early. */
  for (int i = 0; i < TEXT_N; i++) text[i] = alphabet[next_rand() % (sizeof alphabet - 1)];
  text[TEXT_N] = 0;
  unsigned counts[S_COUNT] = {0};
  int s = S_START;
  for (const char *p = text; *p; p++) {
    char c = *p;
    if (c == ',') {
      /* Counts the state the token ended in: "+1.5e-3," counts as S_SCI, an empty token as
         S_START. */
      counts[s]++;
      s = S_START;
      continue;
    }
    int digit = c >= '0' && c <= '9';
    switch (s) {
      case S_START: s = digit ? S_INT : (c == '+' || c == '-') ? S_INT : c == '.' ? S_FLOAT : S_INVALID; break;
      case S_INT: s = digit ? S_INT : c == '.' ? S_FLOAT : (c == 'e' || c == 'E') ? S_EXP : S_INVALID; break;
      case S_FLOAT: s = digit ? S_FLOAT : (c == 'e' || c == 'E') ? S_EXP : S_INVALID; break;
      case S_EXP: s = digit || c == '+' || c == '-' ? S_SCI : S_INVALID; break;
      case S_SCI: s = digit ? S_SCI : S_INVALID; break;
      /* S_INVALID holds until the next comma. */
      default: break;
    }
  }
  /* The last token has no comma after it. */
  counts[s]++;
  for (int i = 0; i < S_COUNT; i++) crc = crc16((uint16_t)counts[i], crc);
  return crc;
}

/* ---- output ---- */
static void put_str(const char *s) {
  while (*s) port_putc(*s++);
}
static void put_hex(uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; i--) port_putc("0123456789abcdef"[(v >> (4 * i)) & 15]);
}
static void put_dec(uint32_t v) {
  /* Room for the ten digits of 4294967295; they come out lowest first and are printed backwards. */
  char b[11];
  int n = 0;
  do {
    b[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) port_putc(b[--n]);
}

uint16_t bench_run(uint32_t iterations) {
  uint16_t crc = 0;
  for (uint32_t it = 0; it < iterations; it++) {
    rng = 0x1234u + it;
    crc = bench_list(crc);
    crc = bench_matrix(crc);
    crc = bench_state(crc);
  }
  return crc;
}

int bench_main(void) {
  uint16_t crc = bench_run(ITERATIONS);
  put_str("compute: ");
  put_dec(ITERATIONS);
  put_str(" iterations, crc ");
  put_hex(crc, 4);
#ifdef EXPECT
  int ok = crc == (EXPECT);
  put_str(ok ? " ok\n" : " FAIL\n");
#else
  /* With no expected value the run exits with status 0 and prints no verdict. */
  int ok = 1;
  put_str("\n");
#endif
  port_exit(ok ? 0 : 1);
  return 0;
}
