# mirrowfen showcase: Cox fits with Efron ties in memory and out of core,
# beside survival::coxph.
suppressPackageStartupMessages({
  library(mirrowfen)
  library(survival)
})
out_dir <- file.path(dirname(tempdir()), "mirrowfen-demo")
dir.create(out_dir, showWarnings = FALSE)

rule <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n",
                            strrep("=", 72), "\n\n", sep = "")

rule("survival::lung in memory: cox_fit() with a factor and a stratum")
formula <- Surv(time, status) ~ age + factor(ph.ecog) + wt.loss + strata(sex)
in_memory <- cox_fit(formula, data = lung)
print(summary(in_memory))

rule("The same model out of core: cox_write_arrow() + cox_fit_stream()")
used <- na.omit(lung[c("time", "status", "age", "ph.ecog", "wt.loss", "sex")])
x <- model.matrix(~ age + factor(ph.ecog) + wt.loss, used)[, -1]
paths <- cox_write_arrow(used, file.path(tempdir(), "lung.arrows"),
                         time = "time", status = used$status == 2,
                         covariates = x, strata = "sex", batch_rows = 32)
cat("Arrow IPC stream files, one per stratum:\n")
cat(sprintf("  sex = %s: %s\n", names(paths), unlist(paths)), sep = "")
cat("\n")
out_of_core <- cox_fit_stream(paths, progress = TRUE)
print(summary(out_of_core))

rule("Coefficients beside survival::coxph(ties = \"efron\")")
reference <- coxph(formula, data = lung, ties = "efron",
                   control = coxph.control(timefix = FALSE))
side_by_side <- cbind(cox_fit = coef(in_memory),
                      cox_fit_stream = coef(out_of_core),
                      coxph = coef(reference))
print(side_by_side, digits = 12)
cat(sprintf("\nlargest relative difference from coxph: in memory %.1e, out of core %.1e\n",
            max(abs(coef(in_memory) / coef(reference) - 1)),
            max(abs(coef(out_of_core) / coef(reference) - 1))))

rule("A simulated data set: 1e6 rows, 10 covariates, tied times")
set.seed(20240601)
n <- 1e6
p <- 10
sim_x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
true_beta <- seq(-0.5, 0.5, length.out = p)
sim <- data.frame(time = ceiling(rexp(n, exp(drop(sim_x %*% true_beta))) * 365),
                  status = rbinom(n, 1, 0.7), sim_x)
rm(sim_x)
sim_formula <- reformulate(paste0("x", 1:p), "Surv(time, status)")
ours_time <- system.time(ours <- cox_fit(sim_formula, data = sim))[["elapsed"]]
theirs_time <- system.time(
  theirs <- coxph(sim_formula, data = sim, ties = "efron",
                  control = coxph.control(timefix = FALSE)))[["elapsed"]]
cat(sprintf("%d rows, %d events, %d distinct times\n", nrow(sim),
            sum(sim$status), length(unique(sim$time))))
cat(sprintf("mirrowfen::cox_fit()    %6.2f s (%d iterations)\n", ours_time, ours$iter))
cat(sprintf("survival::coxph()       %6.2f s (%d iterations)\n", theirs_time, theirs$iter))
cat(sprintf("speed-up                %6.1f x\n", theirs_time / ours_time))
cat(sprintf("largest coefficient difference: %.2e\n",
            max(abs(coef(ours) - coef(theirs)))))

png_path <- file.path(out_dir, "lung-forest.png")
grDevices::png(png_path, width = 800, height = 500, res = 110)
plot(in_memory, main = "survival::lung: hazard ratios (95% intervals)")
invisible(grDevices::dev.off())
cat("\nforest plot of the lung fit:", png_path, "\n")
