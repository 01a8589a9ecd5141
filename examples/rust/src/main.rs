//! The same as examples/c/trn_labels.c in Rust, through the C interface:
//!
//!     TARNELIS_LIB_DIR=/usr/local/lib cargo run --release -- mask.trn
use std::os::raw::{c_char, c_int};
use std::{env, ffi::CStr, fmt, fs, process, ptr};

const TARNELIS_OK: c_int = 0;
const TARNELIS_DEFAULT_MAX_PIXELS: u64 = 1 << 30;

// The part of tarnelis.h this program calls; tarnelis_status is a C enum, an int.
extern "C" {
    fn tarnelis_decode_alloc(
        data: *const u8,
        size: usize,
        max_pixels: u64,
        pixels: *mut *mut u8,
        height: *mut u32,
        width: *mut u32,
    ) -> c_int;
    fn tarnelis_free(buffer: *mut u8);
    fn tarnelis_error_message(status: c_int) -> *const c_char;
}

/// What the library refused, with its status code.
#[derive(Debug)]
struct TarnelisError {
    status: c_int,
}

impl fmt::Display for TarnelisError {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {
        // A static string for every status.
        let message = unsafe { CStr::from_ptr(tarnelis_error_message(self.status)) };
        write!(f, "{} (status {})", message.to_string_lossy(), self.status)
    }
}

/// A decoded mask: `height` rows of `width` bytes.
struct Mask {
    height: u32,
    width: u32,
    pixels: Vec<u8>,
}

fn decode(data: &[u8], max_pixels: u64) -> Result<Mask, TarnelisError> {
    let (mut pixels, mut height, mut width) = (ptr::null_mut(), 0u32, 0u32);
    let status = unsafe {
        tarnelis_decode_alloc(
            data.as_ptr(),
            data.len(),
            max_pixels,
            &mut pixels,
            &mut height,
            &mut width,
        )
    };
    if status != TARNELIS_OK {
        return Err(TarnelisError { status });
    }
    let count = height as usize * width as usize;
    // Copied into memory Rust owns, then the library's buffer is released.
    let owned = unsafe { std::slice::from_raw_parts(pixels, count) }.to_vec();
    unsafe { tarnelis_free(pixels) };
    Ok(Mask {
        height,
        width,
        pixels: owned,
    })
}

fn main() {
    let args: Vec<String> = env::args().collect();
    if args.len() != 2 {
        eprintln!("usage: trn_labels FILE");
        process::exit(2);
    }
    let data = fs::read(&args[1]).unwrap_or_else(|error| {
        eprintln!("{}: {error}", args[1]);
        process::exit(2);
    });
    match decode(&data, TARNELIS_DEFAULT_MAX_PIXELS) {
        Ok(mask) => {
            let mut counts = [0u64; 256];
            for &value in &mask.pixels {
                counts[value as usize] += 1;
            }
            let labels: Vec<String> = (0..256)
                .filter(|&label| counts[label] > 0)
                .map(|label| format!("{label} x {}", counts[label]))
                .collect();
            let listed = if labels.is_empty() {
                String::new()
            } else {
                format!(" {}", labels.join(", "))
            };
            println!("{} x {}:{listed}", mask.height, mask.width);
        }
        Err(error) => {
            eprintln!("{}: {error}", args[1]);
            process::exit(1);
        }
    }
}
