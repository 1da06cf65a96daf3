// A kernel whose a * b + c nvcc contracts to a fused multiply-add when --fmad=false is not given: the
// device-code audit must flag its PTX.

__global__ void multiplyAdd(const double* a, const double* b, const double* c, double* out) {
    out[threadIdx.x] = a[threadIdx.x] * b[threadIdx.x] + c[threadIdx.x];
}
